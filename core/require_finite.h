// The finiteness check of the request validators over a caller's array.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace orvik {

// Throws std::invalid_argument "<name> contains a non-finite value" at the
// first NaN or infinity among count values.
void require_finite(const float* values, std::uint64_t count, std::string_view name);

inline void require_finite(std::span<const float> values, std::string_view name) {
    require_finite(values.data(), values.size(), name);
}

}  // namespace orvik
