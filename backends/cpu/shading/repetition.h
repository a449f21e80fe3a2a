// Crossing the walls of the repetitive tile: the scene is the tile [0, X] x
// [0, Y] in x and y, re-entered through the opposite wall when a ray leaves
// it.
#pragma once

#include <cstdint>

#include "core/host_device.h"
#include "core/repetitive_tile.h"
#include "core/vec3.h"

namespace orvik {

// Distance reported when no wall lies ahead.
inline constexpr float kNoWallDistance = 1e16f;

// Returns repetitive_wall_distance for a ray given as vectors.
ORVIK_HD inline WallDistance tile_wall_ahead(Vec3f origin, Vec3f direction, float scene_x_size, float scene_y_size) {
    const float o[3] = {origin.x, origin.y, origin.z};
    const float d[3] = {direction.x, direction.y, direction.z};
    return repetitive_wall_distance(scene_x_size, scene_y_size, o, d);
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
