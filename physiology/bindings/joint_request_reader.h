// Reading a joint thermo-physiology request from Python, strictly: every key
// is required, arrays are converted to C-contiguous arrays of one element
// type and checked against the element count, and the parsed request is
// validated before it is returned.
#pragma once

#include "physiology/joint_request.h"

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <vector>

namespace orvik::process {

// The request of `request` (any mapping), validated. A missing key raises
// the mapping's KeyError, a scalar that does not convert the binding's cast
// error, an array that is not one-dimensional of the expected length
// ValueError "<key> must be a contiguous one-dimensional array", and the
// request's checks std::invalid_argument.
physiology::JointThermoPhysiologyRequest parse_joint_thermo_physiology_request(pybind11::handle request);

// mapping[key] converted by NumPy (any numeric array or sequence, forced to
// T) into a vector; expected_count 0 takes any length.
template <typename T>
std::vector<T> read_contiguous_array(pybind11::handle mapping, const char* key, std::uint64_t expected_count);

// mapping["formulation"] without conversion: it must already be a
// one-dimensional C-contiguous uint8 array of expected_count codes.
std::vector<std::uint8_t> read_formulation_bytes(pybind11::handle mapping, std::uint64_t expected_count);

}  // namespace orvik::process
