// Crossing the walls of the repetitive tile [0, X] x [0, Y]: the twin of
// core/shading/repetition.h.
#ifndef ORVIK_LIB_REPETITION_GLSL
#define ORVIK_LIB_REPETITION_GLSL

#include "lib/constants.glsl"
#include "lib/repetitive_tile.glsl"

const float kNoWallDistance = 1e16;

WallDistance tile_wall_ahead(vec3 origin, vec3 direction, float scene_x_size, float scene_y_size) {
    return repetitive_wall_distance(scene_x_size, scene_y_size, origin, direction);
}

// p moved to the opposite wall along `axis` (0 x, 1 y) for a ray of
// direction d that has just reached that wall: the crossed coordinate is set
// to the wall, so that no rounding leaves it outside the tile.
vec3 wrap_into_tile(vec3 p, vec3 d, int axis, float scene_x_size, float scene_y_size) {
    if (axis == 0) {
        p.x = d.x > 0.0 ? 0.0 : scene_x_size;
    } else if (axis == 1) {
        p.y = d.y > 0.0 ? 0.0 : scene_y_size;
    }
    return p;
}

// p moved by whole tiles into the tile; z is kept. The host's fminf and
// fmaxf return the other operand for a NaN one, as GLSL's min and max may
// not: written out.
float clamp_like_host(float v, float high) {
    float low_clamped = (v >= 0.0 || isnan(v)) ? (isnan(v) ? 0.0 : v) : 0.0;
    return (low_clamped <= high || isnan(high)) ? low_clamped : high;
}

vec3 move_into_tile(vec3 p, float scene_x_size, float scene_y_size) {
    if (p.x < 0.0 || p.x > scene_x_size) {
        p.x = clamp_like_host(p.x - floor(p.x / scene_x_size) * scene_x_size, scene_x_size);
    }
    if (p.y < 0.0 || p.y > scene_y_size) {
        p.y = clamp_like_host(p.y - floor(p.y / scene_y_size) * scene_y_size, scene_y_size);
    }
    return p;
}

// p moved by whole tiles so that a ray along d from it lies in the tile and
// farther than kRayStart from the wall ahead.
vec3 keep_in_tile(vec3 p, vec3 d, float scene_x_size, float scene_y_size) {
    p = move_into_tile(p, scene_x_size, scene_y_size);
    if (d.x < 0.0 && p.x <= kRayStart * -d.x) p.x += scene_x_size;
    if (d.x > 0.0 && scene_x_size - p.x <= kRayStart * d.x) p.x -= scene_x_size;
    if (d.y < 0.0 && p.y <= kRayStart * -d.y) p.y += scene_y_size;
    if (d.y > 0.0 && scene_y_size - p.y <= kRayStart * d.y) p.y -= scene_y_size;
    return p;
}

// The heights between which a scene holds geometry.
struct SceneHeights {
    float bottom;
    float top;
};

SceneHeights unknown_scene_heights() { return SceneHeights(-3.0e38, 3.0e38); }

bool clear_of_scene(vec3 origin, vec3 direction, SceneHeights heights) {
    return (origin.z > heights.top && direction.z >= 0.0) || (origin.z < heights.bottom && direction.z <= 0.0);
}

// No wall for a ray outside every region and clear of the scene: it has escaped.
WallDistance tile_wall_ahead(vec3 origin, vec3 direction, float scene_x_size, float scene_y_size,
                             SceneHeights heights, int region_depth) {
    if (region_depth == 0 && clear_of_scene(origin, direction, heights)) return WallDistance(kNoWallDistance, -1);
    return tile_wall_ahead(origin, direction, scene_x_size, scene_y_size);
}

// The most tile walls a ray wraps through, whatever the number of
// repetitions: only a level ray could wrap on without end.
const int kMaxTileWraps = 1024;

// True while a ray that has made `wraps_made` wraps may make another.
bool may_wrap_again(int wraps_made, int num_repetitions) {
    return wraps_made < num_repetitions && wraps_made < kMaxTileWraps;
}

// True when a ray of direction d crossing a tile wall at `crossing` spends
// one of the scene's repetitions on it: none in the empty air above the
// scene on the way down.
bool wall_spends_repetition(vec3 crossing, vec3 d, SceneHeights heights) {
    return !(crossing.z > heights.top && d.z < 0.0);
}

// The wall through which a ray outside every medium wraps next, or none
// (1e16, axis -1) when it has escaped the scene or made its wraps.
WallDistance next_wrap_wall(vec3 origin, vec3 direction, float scene_x_size, float scene_y_size,
                            SceneHeights heights, int wraps_made, int num_repetitions) {
    if (!may_wrap_again(wraps_made, num_repetitions)) return WallDistance(kNoWallDistance, -1);
    return tile_wall_ahead(origin, direction, scene_x_size, scene_y_size, heights, 0);
}

// The most walls light on its way to a point crosses: kMaxTileWraps where
// the scene's heights are known, else the count (light_wrap_limit).
int light_wrap_limit(int num_repetitions, SceneHeights heights) {
    if (!(num_repetitions > 0)) return 0;
    return heights.top < 3.0e38 ? kMaxTileWraps : num_repetitions;
}

// True when a ray outside every medium that has made `wraps_made` wraps is
// ended by the bound on them, not by leaving the scene's known heights.
bool wraps_stopped(vec3 origin, vec3 direction, float scene_x_size, float scene_y_size, SceneHeights heights,
                   int wraps_made, int num_repetitions) {
    return num_repetitions > 0 && heights.top < 3.0e38 && !may_wrap_again(wraps_made, num_repetitions) &&
           tile_wall_ahead(origin, direction, scene_x_size, scene_y_size, heights, 0).axis != -1;
}

// A camera ray's origin of a repetitive scene moved into the tile: shifted
// by whole tiles so that its crossing of the scene top z_top lies in the
// tile, advanced to the nearest wall ahead when still outside, kept 0.001
// inside the walls.
vec3 enter_repetitive_tile(vec3 o, vec3 d, int num_repetitions, float scene_x_size, float scene_y_size,
                           float z_top) {
    float w = scene_x_size;
    float h = scene_y_size;
    if (!(num_repetitions > 0 && w > 0.0 && h > 0.0)) return o;
    const float kParallel = 1e-8;
    // Rounded as the host rounds them: a fused multiply-add could move a
    // crossing on a tile wall to the next tile.
    precise float f = o.x;
    precise float e = o.y;
    if (o.z > z_top && d.z < -kParallel) {
        float t = (z_top - o.z) / d.z;
        f = o.x + t * d.x;
        e = o.y + t * d.y;
    }
    if (f > w) {
        o.x -= trunc(f / w) * w;
    } else if (f < 0.0) {
        o.x += trunc((w - f) / w) * w;
    }
    if (e > h) {
        o.y -= trunc(e / h) * h;
    } else if (e < 0.0) {
        o.y += trunc((h - e) / h) * h;
    }
    float g = 0.0;
    if (o.x > w && d.x < -kParallel) g = max(g, (w - o.x) / d.x);
    if (o.x < 0.0 && d.x > kParallel) g = max(g, -o.x / d.x);
    if (o.y > h && d.y < -kParallel) g = max(g, (h - o.y) / d.y);
    if (o.y < 0.0 && d.y > kParallel) g = max(g, -o.y / d.y);
    if (g > 0.0) {
        // The margin keeps the first query from starting on a wall.
        const float kMargin = 0.001;
        o = o + d * g;
        o.x = min(max(o.x, kMargin), w - kMargin);
        o.y = min(max(o.y, kMargin), h - kMargin);
    }
    return o;
}

#endif
