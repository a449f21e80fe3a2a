// The Python form of a four-component classification: labels and fractions
// as NumPy arrays over the result's own storage, beside the "_execution"
// record.
#pragma once

#include "core/four_component_result.h"

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <vector>

namespace orvik::bindings {

// Returns {"labels": uint8 (height, width), "fractions": float32 (height,
// width, 4), "_execution"}; the arrays take over the result's vectors. A run
// that classified nothing (empty vectors beside a non-empty image size)
// gives arrays of shape (0, 0) and (0, 0, 4) rather than an image read from
// no data. Throws std::invalid_argument "uint8 array buffer length mismatch"
// or "float32 array buffer length mismatch" on vectors of any other wrong
// length; needs the GIL.
pybind11::dict make_four_component_dict(FourComponentResult&& result);

}  // namespace orvik::bindings
