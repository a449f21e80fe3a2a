// Reader of the state dictionary through which Python publishes a Turbid
// state: "p_sun" and the "sunlit" and "shaded" sides, one value per sample.
// Shapes are checked here; values are checked at publication.
#pragma once

#include "turbid/state.h"

#include <pybind11/pybind11.h>

#include <cstdint>
#include <string>
#include <vector>

namespace orvik::turbid {

// The object as float32 values; std::invalid_argument name + " must be a
// one-dimensional sample array" unless it converts to exactly
// sample_count values in one dimension.
std::vector<float> parse_turbid_sample_array(const pybind11::handle& object, std::uint64_t sample_count,
                                             const std::string& name);

// The fifteen fields in field order, then "converged", whose values must
// be exactly 0 or 1 before they become bytes. side ("sunlit" or "shaded")
// prefixes every message.
TurbidStateSoA parse_turbid_state_soa(const pybind11::dict& side_dict, std::uint64_t sample_count,
                                      const std::string& side);

// A generic-stage input at workflow revision 1 without spectrum,
// formulation or fingerprint.
TurbidStateInput parse_turbid_state_input(const pybind11::dict& state, std::uint64_t sample_count);

}  // namespace orvik::turbid
