// Crossing the walls of the repetitive tile: the scene is the tile [0, X] x
// [0, Y] in x and y, re-entered through the opposite wall when a ray leaves
// it.
#pragma once

#include <cmath>
#include <cstdint>

#include "core/device/host_device.h"
#include "core/device/repetitive_tile.h"
#include "core/device/vec3.h"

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
// for a ray of direction d that has just reached that wall: the crossed
// coordinate is set to the wall. Shifting it by a tile kept the rounding of
// the crossing, which could leave the point a hair outside the tile; a ray
// nearly parallel to the wall then found that wall again beyond kRayStart and
// was sent a whole tile on, skipping the scene in between.
ORVIK_HD inline Vec3f wrap_into_tile(Vec3f p, Vec3f d, int32_t axis, float scene_x_size, float scene_y_size) {
    if (axis == 0) {
        p.x = d.x > 0.0f ? 0.0f : scene_x_size;
    } else if (axis == 1) {
        p.y = d.y > 0.0f ? 0.0f : scene_y_size;
    }
    return p;
}

// Returns p moved by whole tiles into the tile [0, W] x [0, H]; z is kept.
ORVIK_HD inline Vec3f move_into_tile(Vec3f p, float scene_x_size, float scene_y_size) {
    if (p.x < 0.0f || p.x > scene_x_size)
        p.x = fminf(fmaxf(p.x - floorf(p.x / scene_x_size) * scene_x_size, 0.0f), scene_x_size);
    if (p.y < 0.0f || p.y > scene_y_size)
        p.y = fminf(fmaxf(p.y - floorf(p.y / scene_y_size) * scene_y_size, 0.0f), scene_y_size);
    return p;
}

// Returns p moved by whole tiles so that a ray along d from it lies in the
// tile and farther than kRayStart from the wall ahead. A point outside the
// tile, or on the wall it is leaving, finds no wall ahead (walls count beyond
// kRayStart only) and would leave the tile without a wrap.
ORVIK_HD inline Vec3f keep_in_tile(Vec3f p, Vec3f d, float scene_x_size, float scene_y_size) {
    p = move_into_tile(p, scene_x_size, scene_y_size);
    if (d.x < 0.0f && p.x <= kRayStart * -d.x) p.x += scene_x_size;
    if (d.x > 0.0f && scene_x_size - p.x <= kRayStart * d.x) p.x -= scene_x_size;
    if (d.y < 0.0f && p.y <= kRayStart * -d.y) p.y += scene_y_size;
    if (d.y > 0.0f && scene_y_size - p.y <= kRayStart * d.y) p.y -= scene_y_size;
    return p;
}

// The heights between which a scene holds geometry; unknown heights span
// everything.
struct SceneHeights {
    float bottom = -3.0e38f;
    float top = 3.0e38f;
};

// Returns true when a ray can meet nothing in any tile: it lies above the
// scene and does not descend, or below it and does not climb.
ORVIK_HD inline bool clear_of_scene(Vec3f origin, Vec3f direction, SceneHeights heights) {
    return (origin.z > heights.top && direction.z >= 0.0f) || (origin.z < heights.bottom && direction.z <= 0.0f);
}

// Returns the tile wall ahead of a ray inside region_depth regions, or none
// (1e16, axis -1) when the ray is outside every region and clear of the
// scene: it has escaped, and wrapping it on would only spend a walk's budget
// until the walk ends as exhausted (that lost the sun under large repetition
// counts).
ORVIK_HD inline WallDistance tile_wall_ahead(Vec3f origin, Vec3f direction, float scene_x_size, float scene_y_size,
                                             SceneHeights heights, int32_t region_depth) {
    if (region_depth == 0 && clear_of_scene(origin, direction, heights)) return WallDistance{kNoWallDistance, -1};
    return tile_wall_ahead(origin, direction, scene_x_size, scene_y_size);
}

// The most tile walls a ray wraps through, whatever the number of
// repetitions. A ray that is not level leaves the scene's heights, and so
// ends, after as many wraps as its climb or descent takes; only a ray that
// stays level could wrap on without end.
inline constexpr int32_t kMaxTileWraps = 1024;

// Returns true while a ray that has made `wraps_made` wraps may make another.
ORVIK_HD inline bool may_wrap_again(int32_t wraps_made, int32_t num_repetitions) {
    return wraps_made < num_repetitions && wraps_made < kMaxTileWraps;
}

// Returns true when a ray of direction d that crosses a tile wall at
// `crossing` spends one of the scene's repetitions on it. A photon coming
// down through the empty air above the scene has not reached the scene yet,
// so the walls there spend none (one going up there has escaped).
ORVIK_HD inline bool wall_spends_repetition(Vec3f crossing, Vec3f d, SceneHeights heights) {
    return !(crossing.z > heights.top && d.z < 0.0f);
}

// Returns the wall through which a ray outside every medium wraps next, or
// none (1e16, axis -1) when it has escaped the scene or made its wraps.
ORVIK_HD inline WallDistance next_wrap_wall(Vec3f origin, Vec3f direction, float scene_x_size, float scene_y_size,
                                            SceneHeights heights, int32_t wraps_made, int32_t num_repetitions) {
    if (!may_wrap_again(wraps_made, num_repetitions)) return WallDistance{kNoWallDistance, -1};
    return tile_wall_ahead(origin, direction, scene_x_size, scene_y_size, heights, 0);
}

// Returns the most tile walls light on its way to a point crosses in a
// scene repeated num_repetitions times (0: none): the periodic scene is
// exact whatever the count, so kMaxTileWraps where the scene's heights are
// known (a ray that is not level leaves them after its climb); with unknown
// heights a ray never leaves, and the count bounds it.
ORVIK_HD inline int32_t light_wrap_limit(int32_t num_repetitions, SceneHeights heights) {
    if (!(num_repetitions > 0)) return 0;
    return heights.top < 3.0e38f ? kMaxTileWraps : num_repetitions;
}

// Returns true when a ray outside every medium that has made `wraps_made`
// wraps is ended by the bound on them rather than by leaving the scene: a
// wall ahead still leads into the scene's known heights.
ORVIK_HD inline bool wraps_stopped(Vec3f origin, Vec3f direction, float scene_x_size, float scene_y_size,
                                   SceneHeights heights, int32_t wraps_made, int32_t num_repetitions) {
    return num_repetitions > 0 && heights.top < 3.0e38f && !may_wrap_again(wraps_made, num_repetitions) &&
           tile_wall_ahead(origin, direction, scene_x_size, scene_y_size, heights, 0).axis != -1;
}

// Returns true when `tracer` (anything with `bool occluded(origin,
// direction, distance)`) finds geometry within `distance` along the ray,
// following it through the tile walls of a repeated scene (num_repetitions
// > 0). Light on its way to a surface crosses the periodic scene whatever
// the count, so the ray wraps up to light_wrap_limit walls; one that
// kMaxTileWraps stops inside the scene counts as occluded, not as lit (a low sun's shadow
// rays through a tall scene stopped after num_repetitions walls and lit
// what lay in shadow).
template <class Tracer>
ORVIK_HD bool occluded_through_walls(const Tracer& tracer, int32_t num_repetitions, float scene_x_size,
                                     float scene_y_size, Vec3f origin, Vec3f direction, float distance,
                                     SceneHeights heights) {
    if (tracer.occluded(origin, direction, distance)) return true;
    if (!(num_repetitions > 0 && scene_x_size > 0.0f && scene_y_size > 0.0f)) return false;
    Vec3f point = origin;
    float remaining = distance;
    const int32_t limit = light_wrap_limit(num_repetitions, heights);
    for (int32_t wrap = 0;; ++wrap) {
        const WallDistance wall = next_wrap_wall(point, direction, scene_x_size, scene_y_size, heights, wrap, limit);
        if (wall.axis == -1) {
            return limit == kMaxTileWraps &&
                   wraps_stopped(point, direction, scene_x_size, scene_y_size, heights, wrap, limit) &&
                   remaining > tile_wall_ahead(point, direction, scene_x_size, scene_y_size, heights, 0).distance;
        }
        point = wrap_into_tile(point + direction * wall.distance, direction, wall.axis, scene_x_size, scene_y_size);
        remaining -= wall.distance;
        if (!(remaining > 0.0f)) return false;
        // Past a wall above the scene going up (or below it going down) the
        // ray meets nothing, there or beyond.
        if (clear_of_scene(point, direction, heights)) return false;
        if (tracer.occluded(point, direction, remaining)) return true;
    }
    return false;
}

// Returns the origin of a camera ray of a repetitive scene (tile W x H,
// repeated when num_repetitions > 0) moved into the tile: shifted by whole
// tiles so that the point where the ray crosses the scene top z_top (or the
// origin itself when the ray does not come down from above it) lies in the
// tile, then advanced along unit d to the nearest tile wall ahead when it
// still lies outside, and kept 0.001 inside the walls. Other scenes keep the
// origin.
ORVIK_HD inline Vec3f enter_repetitive_tile(Vec3f o, Vec3f d, int32_t num_repetitions, float scene_x_size,
                                            float scene_y_size, float z_top) {
    const float w = scene_x_size;
    const float h = scene_y_size;
    if (!(num_repetitions > 0 && w > 0.0f && h > 0.0f)) return o;
    // Direction components under 1e-8 count as parallel to that axis.
    constexpr float kParallel = 1e-8f;
    float f = o.x;
    float e = o.y;
    if (o.z > z_top && d.z < -kParallel) {
        const float t = (z_top - o.z) / d.z;
        f = o.x + t * d.x;
        e = o.y + t * d.y;
    }
    if (f > w) {
        o.x -= truncf(f / w) * w;
    } else if (f < 0.0f) {
        o.x += truncf((w - f) / w) * w;
    }
    if (e > h) {
        o.y -= truncf(e / h) * h;
    } else if (e < 0.0f) {
        o.y += truncf((h - e) / h) * h;
    }
    float g = 0.0f;
    if (o.x > w && d.x < -kParallel) g = fmaxf(g, (w - o.x) / d.x);
    if (o.x < 0.0f && d.x > kParallel) g = fmaxf(g, -o.x / d.x);
    if (o.y > h && d.y < -kParallel) g = fmaxf(g, (h - o.y) / d.y);
    if (o.y < 0.0f && d.y > kParallel) g = fmaxf(g, -o.y / d.y);
    if (g > 0.0f) {
        // The margin keeps the first query from starting on a wall.
        constexpr float kMargin = 0.001f;
        o = o + d * g;
        o.x = fminf(fmaxf(o.x, kMargin), w - kMargin);
        o.y = fminf(fmaxf(o.y, kMargin), h - kMargin);
    }
    return o;
}

}  // namespace orvik
