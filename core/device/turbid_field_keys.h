// Where a leaf-area sample falls in a TurbidField, as the host tree and the
// device kernels both compute it: the Morton prefix of a position within an
// owner's bounds and the orientation bin of a leaf normal. One definition,
// so a sample lands in the same cell and bin on either side.
#pragma once

#include <math.h>

#include <cstdint>

#include "core/device/host_device.h"

namespace orvik {

inline constexpr std::uint32_t kTurbidFieldNoBin = 0xFFFFFFFFu;

// Grid coordinate 0 to 1023 of one axis; a zero extent and NaN take 0.
ORVIK_HD inline std::uint32_t turbid_field_morton_axis(float position, float min, float max) {
    const float extent = max - min;
    const float offset = position - min;
    double t = extent > 0.0f ? double(offset) / double(extent) : 0.0;
    // NaN would make the integer conversion undefined.
    if (!(t >= 0.0)) t = 0.0;
    // The largest double below 1: the maximum corner stays in cell 1023.
    constexpr double kBelowOne = 0x1.fffffffffffffp-1;
    if (t > kBelowOne) t = kBelowOne;
    return static_cast<std::uint32_t>(t * 1024.0);
}

// Levels octant digits (4z + 2y + x, top level first) of the position.
ORVIK_HD inline std::uint64_t turbid_field_morton_code(const float position[3], const float min[3], const float max[3],
                                                       std::uint32_t levels) {
    std::uint32_t q[3];
    for (int axis = 0; axis < 3; ++axis) q[axis] = turbid_field_morton_axis(position[axis], min[axis], max[axis]);
    std::uint64_t code = 0;
    for (std::uint32_t l = 0; l < levels; ++l) {
        const std::uint32_t bit = 9 - l;
        const std::uint64_t digit = 4 * ((q[2] >> bit) & 1) + 2 * ((q[1] >> bit) & 1) + ((q[0] >> bit) & 1);
        code = code * 8 + digit;
    }
    return code;
}

// The bin 0 to 31 (zenith x 8 + azimuth) of the normal folded into the
// upper hemisphere; kTurbidFieldNoBin for a zero or non-finite normal.
ORVIK_HD inline std::uint32_t turbid_field_normal_bin(const float normal[3]) {
    constexpr double kPi = 3.141592653589793;
    double n[3] = {normal[0], normal[1], normal[2]};
    if (n[2] < 0.0) {
        for (double& c : n) c = -c;
    }
    // Adding +0 turns -0 into +0: otherwise the fold of (0, 0, -1) gives
    // (-0, -0, 1), whose azimuth atan2(-0, -0) is pi, not the 0 of (0, 0, 1).
    n[0] += 0.0;
    n[1] += 0.0;
    const double length = sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
    if (!(length > 0.0) || !isfinite(length)) return kTurbidFieldNoBin;
    double c = n[2] / length;
    c = c < 0.0 ? 0.0 : (c > 1.0 ? 1.0 : c);
    const double theta = acos(c);
    double phi = atan2(n[1], n[0]);
    if (phi < 0.0) phi += 2 * kPi;
    std::uint32_t zenith = static_cast<std::uint32_t>(theta / (kPi / 2) * 4);
    std::uint32_t azimuth = static_cast<std::uint32_t>(phi / (2 * kPi) * 8);
    zenith = zenith < 3 ? zenith : 3;
    azimuth = azimuth < 7 ? azimuth : 7;
    return zenith * 8 + azimuth;
}

}  // namespace orvik
