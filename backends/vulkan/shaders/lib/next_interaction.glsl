// The next event along a ray of a path, the twin of
// core/shading/next_interaction.h: the surface ahead, a medium
// boundary, a tile wall or a collision in the active media, with the same
// random-number budget (none outside media, one inside, two on a collision).
#ifndef ORVIK_LIB_NEXT_INTERACTION_GLSL
#define ORVIK_LIB_NEXT_INTERACTION_GLSL

#include "lib/free_path.glsl"
#include "lib/pcg32.glsl"
#include "lib/repetition.glsl"

const int kInteractionNone = 0;
const int kInteractionSurface = 1;
const int kInteractionMediumBoundary = 2;
const int kInteractionTileWall = 3;
const int kInteractionMediumCollision = 4;

const float kWallTolerance = 5e-4;

struct SurfaceCandidate {
    bool hit;
    float t;
    vec3 position;
    int medium;    // medium the hit material bounds, -1 for none
    int instance;  // instance index of the hit geometry
};

struct NextEvent {
    int kind;
    float distance;  // 1e16 when nothing is ahead
    vec3 position;
    int medium;  // boundary or colliding medium
    int key;     // boundary instance, or the colliding region's key
    float wall_distance;
    int wall_axis;
};

bool tile_wall_first(WallDistance wall, int wraps_made, int num_repetitions, bool hit, float hit_t, bool boundary) {
    bool wall_counts = may_wrap_again(wraps_made, num_repetitions) && wall.axis != -1;
    return wall_counts && (!hit || hit_t > wall.distance || (boundary && wall.distance <= hit_t + kWallTolerance));
}

NextEvent decide_next_interaction(SurfaceCandidate hit, WallDistance wall, int wraps_made, int num_repetitions,
                                  MediumTableView media, RegionStack regions, vec3 origin, vec3 d,
                                  inout Pcg32 rng) {
    NextEvent event = NextEvent(kInteractionNone, kNoWallDistance, vec3(0.0), -1, -1, wall.distance, wall.axis);
    bool wall_first = tile_wall_first(wall, wraps_made, num_repetitions, hit.hit, hit.t, hit.medium >= 0);
    if (wall_first) {
        event.kind = kInteractionTileWall;
        event.distance = wall.distance;
    } else if (hit.hit) {
        event.kind = hit.medium >= 0 ? kInteractionMediumBoundary : kInteractionSurface;
        event.distance = hit.t;
        event.medium = hit.medium;
        event.key = hit.instance;
    }
    if (regions.depth > 0) {
        FreePathSample path = combined_free_path(media, regions.region_ids, regions.depth, d, next_float(rng), 0.0);
        float s = path.distance;
        if (path.total_extinction > 0.0 && !isinf(s) && !isnan(s) && s >= 0.0 && !isinf(event.distance) &&
            !isnan(event.distance) && event.distance >= 0.0 && s < event.distance) {
            int slot = pick_collision_region(regions.region_ids, regions.depth, media, d, next_float(rng));
            event.kind = kInteractionMediumCollision;
            event.distance = s;
            event.medium = slot >= 0 ? regions.region_ids[slot] : -1;
            event.key = slot >= 0 ? regions.keys[slot] : -1;
        }
    }
    if (event.kind == kInteractionTileWall || event.kind == kInteractionMediumCollision) {
        event.position = origin + d * event.distance;
    } else if (event.kind != kInteractionNone) {
        event.position = hit.position;
    }
    return event;
}

#endif
