// Distance to the side walls of the repeated scene tile, the twin of
// core/device/repetitive_tile.h.
#ifndef ORVIK_LIB_REPETITIVE_TILE_GLSL
#define ORVIK_LIB_REPETITIVE_TILE_GLSL

#include "lib/constants.glsl"

struct WallDistance {
    float distance;  // in units of the direction's length; 1e16 without a wall
    int axis;        // 0 for an x wall, 1 for a y wall, -1 for none
};

// The nearest tile wall ahead of origin along direction, further than kRayStart.
WallDistance repetitive_wall_distance(float scene_x_size, float scene_y_size, vec3 origin, vec3 direction) {
    WallDistance best = WallDistance(1e16, -1);
    if (!(scene_x_size > 0.0) || !(scene_y_size > 0.0)) return best;
    float sizes[2] = float[2](scene_x_size, scene_y_size);
    for (int axis = 0; axis < 2; ++axis) {
        float d = direction[axis];
        if (!(abs(d) > 1e-8)) continue;
        float low = -origin[axis] / d;
        if (low > kRayStart && low < best.distance) best = WallDistance(low, axis);
        float high = (sizes[axis] - origin[axis]) / d;
        if (high > kRayStart && high < best.distance) best = WallDistance(high, axis);
    }
    return best;
}

#endif
