// The extents of a NumPy array as the native checks take them, and the
// readers of one-dimensional array arguments that name the argument at fault.
#pragma once

#include "core/array_dimensions.h"

#include <pybind11/numpy.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <type_traits>
#include <vector>

namespace orvik::bindings {

static_assert(std::is_same_v<pybind11::ssize_t, std::int64_t>, "extents are read in place as 64-bit integers");

// One extent per dimension; valid while the array lives.
inline std::span<const std::int64_t> array_extents(const pybind11::array& a) {
    return {a.shape(), static_cast<std::size_t>(a.ndim())};
}

// orvik::check_array_dimensions for an array argument: std::invalid_argument
// "array has incorrect number of dimensions: <n>; expected <dims>: <name> must
// have shape <expected_shape>, got shape <shape>".
inline void check_array_dimensions(const pybind11::array& a, std::size_t dims, std::string_view name,
                                   std::string_view expected_shape) {
    orvik::check_array_dimensions(array_extents(a), dims, name, expected_shape);
}

// The values of a one-dimensional typed array in index order, its strides
// followed; another number of dimensions throws check_array_dimensions'
// error naming the argument.
template <class Array>
std::vector<typename Array::value_type> one_dimensional_values(const Array& array, std::string_view name,
                                                               std::string_view expected_shape) {
    check_array_dimensions(array, 1, name, expected_shape);
    const auto view = array.template unchecked<1>();
    std::vector<typename Array::value_type> values(static_cast<std::size_t>(view.shape(0)));
    for (pybind11::ssize_t i = 0; i < view.shape(0); ++i) values[static_cast<std::size_t>(i)] = view(i);
    return values;
}

}  // namespace orvik::bindings
