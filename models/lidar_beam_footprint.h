// LiDAR beam footprint: the sub-rays a waveform pulse traces across its beam,
// as offsets on the unit disc (radius 1 is the beam edge) weighted by a
// Gaussian profile that falls to 0.368 (about 1/e) at the edge.
//
// The grid point and weight functions are shared with the device code; the
// host builder below validates the resolution and normalises the weights.
#pragma once

#include "core/device/host_device.h"

#include <cmath>
#include <cstdint>
#include <vector>

namespace orvik {

// Grid points with r^2 above this (single precision, 0x3F800347) lie outside
// the beam; the slack keeps points on the edge circle, such as (0.6, 0.8).
inline constexpr float kLidarBeamEdgeRadiusSquared = 1.0001f;

// Largest resolution whose (resolution + 1)^2 grid the 32-bit sub-ray index
// of the LiDAR kernels can address.
inline constexpr std::int32_t kMaxLidarBeamResolution = 46339;

// Unnormalised beam weight 0.368^(r2) at squared radius r2 (unit disc), in
// single precision: 1 on the axis, 0.368 at the edge.
ORVIK_HD inline float lidar_beam_profile_weight(float r2) {
    const float ln_edge = logf(0.368f);
    const float width = -0.5f / ln_edge;
    return expf((r2 * -0.5f) / width);
}

// Grid coordinate k of an (n + 1)-point axis over [-1, 1]: (k + k) / n - 1.
// n must be positive.
ORVIK_HD inline float lidar_beam_grid_coordinate(std::int32_t k, std::int32_t n) {
    return static_cast<float>(k + k) / static_cast<float>(n) - 1.0f;
}

// Offset (x, y) and unnormalised weight of grid point (row i, column j) of
// resolution n >= 1; returns false, leaving the outputs unset, when the point
// lies outside the beam.
ORVIK_HD inline bool lidar_beam_grid_point(std::int32_t n, std::int32_t i, std::int32_t j, float* x, float* y,
                                           float* weight) {
    const float gy = lidar_beam_grid_coordinate(i, n);
    const float gx = lidar_beam_grid_coordinate(j, n);
    const float r2 = gx * gx + gy * gy;
    if (r2 > kLidarBeamEdgeRadiusSquared) return false;
    *x = gx;
    *y = gy;
    *weight = lidar_beam_profile_weight(r2);
    return true;
}

// Sub-ray offsets (2 floats each: x, y on the unit disc) and weights (summing
// to 1 up to single-precision rounding). Never empty.
struct LidarBeamFootprint {
    std::vector<float> xy;
    std::vector<float> weights;

    // Resolution n >= 1 gives the (n + 1)^2 grid over [-1, 1]^2 clipped to the
    // beam, row by row (y outer, x inner); a negative resolution, or a grid
    // with no point inside the beam (n = 1), gives the centre sub-ray alone;
    // center_only gives exactly the centre sub-ray (0, 0) with weight 1 for any
    // resolution. Throws std::invalid_argument for resolution 0 (its grid is
    // 0/0) and above kMaxLidarBeamResolution, unless center_only. Looks for
    // Ctrl-C as it goes (core/runtime/interrupt_poll.h): a fine grid takes
    // seconds, before the run's first pass.
    LidarBeamFootprint(std::int32_t resolution, bool center_only);
};

// The footprint of LidarBeamFootprint(resolution, center_only).
LidarBeamFootprint make_lidar_beam_footprint(std::int32_t resolution, bool center_only);

}  // namespace orvik
