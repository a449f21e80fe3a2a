// Equal-width bins of the grid tallies.
#pragma once

#include <cmath>
#include <cstdint>

#include "core/device/host_device.h"

namespace orvik {

// Returns the bin of `value` among `count` equal bins over [0, range], or -1
// when count <= 0, range is not a normal positive float, value is not finite,
// or value lies outside [0, range] by more than range x 2^-20 (values within
// that tolerance go to the end bins). A value exactly on a boundary belongs to
// the upper bin; range itself belongs to the last bin.
ORVIK_HD inline std::int32_t uniform_bin_index(float value, float range, std::int32_t count) {
    constexpr float kSmallestNormal = 1.1754944e-38f;
    constexpr float kLargest = 3.4028235e38f;
    if (count <= 0 || !(range >= kSmallestNormal) || !(range <= kLargest) || !std::isfinite(value)) return -1;
    const float slack = range * 9.5367431640625e-07f;  // 2^-20
    if (value < -slack || value > range + slack) return -1;
    const float v = value < 0.0f ? 0.0f : (value > range ? range : value);
    const float fcount = static_cast<float>(count);
    std::int32_t k = static_cast<std::int32_t>(v / range * fcount);
    if (k > count - 1) k = count - 1;
    // The division can round across a boundary; the boundaries k range / count
    // decide.
    if (k > 0 && v < static_cast<float>(k) * range / fcount) return k - 1;
    if (k < count - 1 && v == static_cast<float>(k + 1) * range / fcount) return k + 1;
    return k < 0 ? 0 : k;
}

}  // namespace orvik
