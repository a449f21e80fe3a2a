// Walls of the repetitive tile: the scene is the tile [0, X] x [0, Y] in x
// and y, re-entered through the opposite wall when a ray leaves it.
#pragma once

#include <cmath>
#include <cstdint>

#include "core/host_device.h"
#include "core/vec3.h"

namespace orvik {

// Distance reported when no wall lies ahead.
inline constexpr float kNoWallDistance = 1e16f;

struct WallHit {
    float distance = kNoWallDistance;  // units of |direction|
    int32_t axis = -1;                 // 0 an x wall, 1 a y wall, -1 none
};

// Returns the nearest tile wall ahead of origin along direction: candidates
// closer than 1e-4 (the wall the ray stands on) are ignored, ties keep the
// earlier candidate (x before y, low wall before high). None when either tile
// extent is not positive or the direction is parallel to both walls.
ORVIK_HD inline WallHit repetitive_wall_distance(Vec3f o, Vec3f d, float scene_x_size, float scene_y_size) {
    WallHit wall;
    if (!(scene_x_size > 0.0f) || !(scene_y_size > 0.0f)) {
        return wall;
    }
    if (std::fabs(d.x) > 1e-8f) {
        const float low = -o.x / d.x;
        if (low > 1e-4f && low < kNoWallDistance) {
            wall = WallHit{low, 0};
        }
        const float high = (scene_x_size - o.x) / d.x;
        if (high > 1e-4f && high < wall.distance) {
            wall = WallHit{high, 0};
        }
    }
    if (std::fabs(d.y) > 1e-8f) {
        const float low = -o.y / d.y;
        if (low > 1e-4f && low < wall.distance) {
            wall = WallHit{low, 1};
        }
        const float high = (scene_y_size - o.y) / d.y;
        if (high > 1e-4f && high < wall.distance) {
            wall = WallHit{high, 1};
        }
    }
    return wall;
}

// Returns p moved to the opposite wall of the tile along `axis` (0 x, 1 y),
// for a ray of direction d that has just reached that wall.
ORVIK_HD inline Vec3f wrap_into_tile(Vec3f p, Vec3f d, int32_t axis, float scene_x_size, float scene_y_size) {
    if (axis == 0) {
        p.x += d.x > 0.0f ? -scene_x_size : scene_x_size;
    } else if (axis == 1) {
        p.y += d.y > 0.0f ? -scene_y_size : scene_y_size;
    }
    return p;
}

}  // namespace orvik
