// The extents of a NumPy array as the native checks take them.
#pragma once

#include <pybind11/numpy.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <type_traits>

namespace orvik::bindings {

static_assert(std::is_same_v<pybind11::ssize_t, std::int64_t>, "extents are read in place as 64-bit integers");

// One extent per dimension; valid while the array lives.
inline std::span<const std::int64_t> array_extents(const pybind11::array& a) {
    return {a.shape(), static_cast<std::size_t>(a.ndim())};
}

}  // namespace orvik::bindings
