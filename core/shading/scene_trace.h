// Queries that per-sample code makes of a scene through its tables and a
// tracer (backends/cpu/scene/embree_tracer.h shows what a tracer offers):
// full closest hits and occlusion through the repetitive tiles.
#pragma once

#include "core/shading/expand_hit.h"
#include "core/shading/repetition.h"
#include "core/device/constants.h"
#include "core/device/vec3.h"
#include "core/ray_query.h"
#include "core/scene/scene_tables.h"

#include <cstdint>

namespace orvik {

// Returns the mesh and instance tables a hit is expanded over.
inline HitTables hit_tables(const SceneTables& tables) {
    return HitTables{tables.meshes, tables.mesh_count, tables.instances, tables.instance_count};
}

// What a tracer reports of the closest hit of a ray, and the ray it is
// expanded over: a caller that reads little of most hits takes that much
// (hit_position, hit_normals) and expands the others.
struct TracedHit {
    PreliminaryHit hit;  // primitive -1 on a miss
    Vec3f origin;        // the caller's
    Vec3f direction;
    float pull_back;  // how far behind origin the traced ray started

    bool missed() const { return hit.primitive < 0; }
    Vec3f start() const { return origin - pull_back * direction; }
    ClosestHit expand(const HitTables& tables) const { return expand_hit(tables, hit, start(), direction, pull_back); }
};

// Returns the closest hit between tmin and tmax as the tracer reports it;
// see EmbreeTracer::closest for skip_near_boundaries.
template <class Tracer>
[[gnu::always_inline]] inline TracedHit trace_hit(const Tracer& tracer, Vec3f origin, Vec3f direction, float tmin,
                                                  float tmax, bool skip_near_boundaries) {
    const float pull_back = skip_near_boundaries ? kRayStart : 0.0f;
    return TracedHit{tracer.closest(origin, direction, tmin, tmax, skip_near_boundaries), origin, direction, pull_back};
}

// Returns the closest hit between tmin and tmax, expanded over the tables;
// see EmbreeTracer::closest for skip_near_boundaries.
template <class Tracer>
[[gnu::always_inline]] inline ClosestHit trace_closest_hit(const HitTables& tables, const Tracer& tracer, Vec3f origin,
                                                           Vec3f direction, float tmin, float tmax,
                                                           bool skip_near_boundaries) {
    const TracedHit traced = trace_hit(tracer, origin, direction, tmin, tmax, skip_near_boundaries);
    if (traced.missed()) return closest_miss(tmax);
    return traced.expand(tables);
}

// The per-sample bodies' tracer (ClosestHit closest(o, d, tmin, tmax), bool
// occluded(o, d, distance)) over a tracer of preliminary hits: closest hits
// expanded over the scene's tables.
template <class Tracer>
struct TableTracer {
    HitTables hits;
    const Tracer& tracer;

    ClosestHit closest(Vec3f origin, Vec3f direction, float tmin, float tmax) const {
        return trace_closest_hit(hits, tracer, origin, direction, tmin, tmax, false);
    }
    bool occluded(Vec3f origin, Vec3f direction, float distance) const {
        return tracer.occluded(origin, direction, distance);
    }
};

// Returns the heights of the scene bounds of the last build.
inline SceneHeights scene_heights(const SceneTables& tables) {
    return SceneHeights{tables.bounds_min[2], tables.bounds_max[2]};
}

// Returns true when any geometry lies within `distance` along the ray,
// following it through the tiles of `repetition` (occluded_through_walls).
template <class Tracer>
bool occluded_through_tiles(const Tracer& tracer, const RepetitionSettings& repetition, Vec3f origin, Vec3f direction,
                            float distance, SceneHeights heights = {}) {
    return occluded_through_walls(tracer, repetition.num_repetitions, repetition.scene_x_size, repetition.scene_y_size,
                                  origin, direction, distance, heights);
}

}  // namespace orvik
