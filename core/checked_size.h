// Guarded arithmetic on the element counts that size host buffers or reach a
// device index, so that an oversized request fails before anything is
// allocated instead of wrapping around.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string_view>

namespace orvik {

// Largest count a device may index: the largest signed 32-bit index.
inline constexpr std::uint64_t kNativeDeviceIndexLimit = 2147483647ULL;

// Returns the product of extents (1 for none, 0 as soon as one is 0). Throws
// std::invalid_argument name + " size overflows size_t" when the product
// does not fit 64 bits.
std::uint64_t checked_shape_size(std::span<const std::uint64_t> extents, std::string_view name);
std::uint64_t checked_shape_size(std::initializer_list<std::uint64_t> extents, std::string_view name);

// Returns n + 1, the length of an offset array over n rows. Throws
// std::invalid_argument what + " size overflows size_t" when n is the
// all-ones value.
std::uint64_t checked_count_plus_one(std::uint64_t n, std::string_view what);

// Throws std::invalid_argument what + " exceeds native device indexing" when
// n exceeds kNativeDeviceIndexLimit.
void check_native_device_indexing(std::uint64_t n, std::string_view what);

}  // namespace orvik
