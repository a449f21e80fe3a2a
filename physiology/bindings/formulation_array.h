// The reader of photosynthesis formulation codes from Python.
#pragma once

#include <pybind11/numpy.h>

#include <cstdint>

namespace orvik {

// Returns obj as a NumPy array when it already is a one-dimensional,
// C-contiguous uint8 array of expected_count codes, without cast or copy.
// Anything else, floats, signed or boolean codes, views and lists included,
// raises ValueError "formulation must be a contiguous one-dimensional uint8
// array": a code must never come from a converted value.
pybind11::array read_formulation_array(pybind11::handle obj, std::uint64_t expected_count);

}  // namespace orvik
