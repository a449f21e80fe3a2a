// Values the tests share: invalid or extreme inputs, and a frequency.
#pragma once

#include <cstdint>
#include <limits>

namespace orvik::test {

inline constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
inline constexpr float kInf = std::numeric_limits<float>::infinity();
inline constexpr std::uint64_t kAllOnes = std::numeric_limits<std::uint64_t>::max();

// One degree in radians.
inline constexpr float kDeg = 3.14159265f / 180.0f;

// L band, where soil moisture and woody vegetation are sensed.
inline constexpr float kLBandHz = 1.4e9f;

}  // namespace orvik::test
