// Distance to the side walls of the repeated scene tile
// [0, scene_x_size] x [0, scene_y_size].
#pragma once

#include "core/device/constants.h"
#include "core/device/host_device.h"

#include <cmath>
#include <cstdint>

namespace orvik {

struct WallDistance {
    float distance;  // in units of the direction's length; 1e16 without a wall
    int32_t axis;    // 0 for an x wall, 1 for a y wall, -1 for none
};

// Returns the nearest tile wall ahead of origin along direction, counting
// only walls further than kRayStart. A non-positive extent (no tile) or a
// direction parallel to both axes gives (1e16, -1). Ties keep the earlier
// candidate: x before y, the low wall before the high wall.
ORVIK_HD inline WallDistance repetitive_wall_distance(float scene_x_size, float scene_y_size, const float origin[3],
                                                      const float direction[3]) {
    WallDistance best{1e16f, -1};
    if (!(scene_x_size > 0.0f) || !(scene_y_size > 0.0f)) return best;
    // Offsets of kRayStart keep a point that sits on a wall from finding it again;
    // components under 1e-8 count as parallel to that wall.
    const float sizes[2] = {scene_x_size, scene_y_size};
    for (int axis = 0; axis < 2; ++axis) {
        const float d = direction[axis];
        if (!(fabsf(d) > 1e-8f)) continue;
        const float low = -origin[axis] / d;
        if (low > kRayStart && low < best.distance) best = {low, axis};
        const float high = (sizes[axis] - origin[axis]) / d;
        if (high > kRayStart && high < best.distance) best = {high, axis};
    }
    return best;
}

}  // namespace orvik
