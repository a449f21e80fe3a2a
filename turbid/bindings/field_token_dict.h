// The dictionary forms of a TurbidField token and of the channel selection
// through which Python names a field and what it aggregates.
#pragma once

#include "turbid/field_registry.h"

#include <pybind11/pybind11.h>

#include <cstdint>
#include <string>

namespace orvik::turbid {

// {"field_id", "domain_id", "field_revision", the state token's keys but its
// domain id, "orientation_theta_bins": 4, "orientation_phi_bins": 8,
// "backend" (its word), "workflow": "turbid_field_assembly", "executor",
// "native": True}. std::runtime_error for an unknown backend.
pybind11::dict turbid_field_token_dict(const TurbidFieldToken& token, std::uint8_t backend,
                                       const std::string& executor);

// Reads "field_id", "domain_id" and "field_revision", then the state token
// from the thirteen state keys ("domain_id" serving both), all required: a
// missing key is the mapping's KeyError. Other keys are ignored.
TurbidFieldToken parse_turbid_field_token(const pybind11::dict& mapping);

// "source", "direct" and "diffuse" as state-field names, checked in that
// order: std::invalid_argument "Turbid field channels are missing " + key,
// then the name's own error.
TurbidFieldChannels parse_turbid_field_channels(const pybind11::dict& mapping);

}  // namespace orvik::turbid
