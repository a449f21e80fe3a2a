// The Python form of a four-component classification: labels and fractions
// as new NumPy arrays beside the "_execution" record.
#pragma once

#include "core/four_component_result.h"

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <vector>

namespace orvik::bindings {

// Returns a new C-contiguous uint8 array of the given shape holding a copy
// of values. Throws std::invalid_argument "uint8 array buffer length
// mismatch" when the shape's element count differs from values.size() or an
// extent is negative.
pybind11::array_t<std::uint8_t> to_uint8_array(const std::vector<int64_t>& shape,
                                               const std::vector<std::uint8_t>& values);

// Returns {"labels": uint8 (height, width), "fractions": float32 (height,
// width, 4), "_execution"}. A run that classified nothing (empty vectors
// beside a non-empty image size) gives arrays of shape (0, 0) and (0, 0, 4)
// rather than an image read from no data. Throws std::invalid_argument on
// vectors of any other wrong length; needs the GIL.
pybind11::dict make_four_component_dict(const FourComponentResult& result);

}  // namespace orvik::bindings
