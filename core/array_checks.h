// Checks of caller arrays that the request validators share: element counts
// that must not wrap, and values that must be finite.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string_view>

namespace orvik {

// Returns the product of the extents (1 for none, 0 when one is 0). Throws
// std::invalid_argument "<name> size overflows size_t" when it does not fit
// 64 bits.
std::uint64_t checked_shape_size(std::span<const std::uint64_t> extents, std::string_view name);

inline std::uint64_t checked_shape_size(std::initializer_list<std::uint64_t> extents, std::string_view name) {
    return checked_shape_size(std::span<const std::uint64_t>(extents.begin(), extents.size()), name);
}

// Throws std::invalid_argument "<name> contains a non-finite value" at the
// first NaN or infinity among count values.
void require_finite(const float* values, std::uint64_t count, std::string_view name);

inline void require_finite(std::span<const float> values, std::string_view name) {
    require_finite(values.data(), values.size(), name);
}

}  // namespace orvik
