// The reader of the Turbid static physiology request dictionary: strict key
// lookup in the record's order, then the native validation against the
// domain.
#pragma once

#include "physiology/turbid_static_physiology_request.h"
#include "turbid/bindings/issued_token.h"
#include "turbid/domain_registry.h"

#include <pybind11/pybind11.h>

namespace orvik::turbid {

// Every key is required (KeyError from the lookup); a "radiation_token" of
// another stage is refused before any owner is read; "radiation_token" and
// each owner are dicts as they are, other mappings through dict(); "owners"
// that is not a sequence raises TypeError. "formulation" must be an int
// (not a bool), else ValueError "formulation must contain exact integer
// enum values"; outside 0..1 ValueError "formulation enum is outside [0,
// 1]". Non-zero "active" and "fluorescent" are stored as 1.
// "radiation_token" must be one the module issued (tokens). The returned
// request is validated against domain.
StaticPhysiologyRequest parse_static_physiology_request(const pybind11::dict& request, const TurbidDomain& domain,
                                                        const TurbidTokenWords& tokens);

}  // namespace orvik::turbid
