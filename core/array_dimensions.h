// The dimension check of array arguments, with the argument named.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

namespace orvik {

// shape_text: a shape as NumPy writes it, "()", "(3,)", "(4, 3)".
// check_array_dimensions: throws std::invalid_argument "array has incorrect
// number of dimensions: <n>; expected <dims>: <name> must have shape
// <expected_shape>, got shape <shape>" unless there are `dims` extents.
inline std::string shape_text(std::span<const std::int64_t> extents) {
    std::string text = "(";
    for (std::size_t k = 0; k < extents.size(); ++k) {
        if (k != 0) text += ", ";
        text += std::to_string(extents[k]);
    }
    return text + (extents.size() == 1 ? ",)" : ")");
}

inline void check_array_dimensions(std::span<const std::int64_t> extents, std::size_t dims, std::string_view name,
                                   std::string_view expected_shape) {
    if (extents.size() == dims) return;
    std::string text = "array has incorrect number of dimensions: " + std::to_string(extents.size()) + "; expected " +
                       std::to_string(dims) + ": ";
    text.append(name).append(" must have shape ").append(expected_shape).append(", got shape ");
    throw std::invalid_argument(text + shape_text(extents));
}

}  // namespace orvik
