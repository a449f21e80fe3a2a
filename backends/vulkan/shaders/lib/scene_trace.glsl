// Occlusion through the repetitive tiles with ray queries, the twin of
// core/shading/scene_trace.h. A program that includes this file declares
// first its top level as `top_level`.
#ifndef ORVIK_LIB_SCENE_TRACE_GLSL
#define ORVIK_LIB_SCENE_TRACE_GLSL

#include "lib/constants.glsl"
#include "lib/query_count.glsl"
#include "lib/repetition.glsl"

// True when any geometry lies between kRayStart and distance along the ray;
// a ray that a query cannot take (not finite, or an empty or NaN interval)
// meets nothing.
bool occluded(vec3 origin, vec3 direction, float distance) {
    bool finite = !any(isnan(origin)) && !any(isinf(origin)) && !any(isnan(direction)) && !any(isinf(direction));
    if (!finite || !(distance >= kRayStart)) return false;
    rayQueryEXT query;
    ORVIK_COUNT_QUERY();
    rayQueryInitializeEXT(query, top_level, gl_RayFlagsOpaqueEXT | gl_RayFlagsTerminateOnFirstHitEXT, 0xFF, origin,
                          kRayStart, direction, distance);
    while (rayQueryProceedEXT(query)) {
    }
    return rayQueryGetIntersectionTypeEXT(query, true) == gl_RayQueryCommittedIntersectionTriangleEXT;
}

// True when any geometry lies within distance along the ray, following it
// through the tile walls of a repeated scene (num_repetitions > 0) up to
// light_wrap_limit; a ray kMaxTileWraps stops inside the scene is occluded.
bool occluded_through_tiles(int num_repetitions, float scene_x_size, float scene_y_size, vec3 origin,
                            vec3 direction, float distance, SceneHeights heights) {
    if (occluded(origin, direction, distance)) return true;
    if (!(num_repetitions > 0 && scene_x_size > 0.0 && scene_y_size > 0.0)) return false;
    vec3 point = origin;
    float remaining = distance;
    int limit = light_wrap_limit(num_repetitions, heights);
    for (int wrap = 0;; ++wrap) {
        WallDistance wall = next_wrap_wall(point, direction, scene_x_size, scene_y_size, heights, wrap, limit);
        if (wall.axis == -1) {
            return limit == kMaxTileWraps &&
                   wraps_stopped(point, direction, scene_x_size, scene_y_size, heights, wrap, limit) &&
                   remaining > tile_wall_ahead(point, direction, scene_x_size, scene_y_size, heights, 0).distance;
        }
        point = wrap_into_tile(point + direction * wall.distance, direction, wall.axis, scene_x_size, scene_y_size);
        remaining -= wall.distance;
        if (!(remaining > 0.0)) return false;
        if (clear_of_scene(point, direction, heights)) return false;
        if (occluded(point, direction, remaining)) return true;
    }
    return false;
}

#endif
