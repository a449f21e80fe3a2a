// The next event along a ray of a path: the surface ahead, a medium
// boundary, a tile wall or a collision in the media the ray is in.
//
// The scene query (closest hit and the medium its material bounds) is the
// caller's; this decides between the candidates and draws the collision, so
// the CPU and CUDA kernels share the rule and its random-number budget: no
// number outside media, one inside (the free path), two when a collision
// happens (the free path, then the colliding region).
#pragma once

#include <cmath>
#include <cstdint>

#include "core/shading/free_path.h"
#include "core/shading/pcg32.h"
#include "core/shading/repetition.h"
#include "core/device/host_device.h"
#include "core/device/region_stack.h"
#include "core/device/vec3.h"
#include "core/ray_query.h"

namespace orvik {

enum InteractionKind : uint8_t {
    kInteractionNone = 0,
    kInteractionSurface = 1,
    kInteractionMediumBoundary = 2,
    kInteractionTileWall = 3,
    kInteractionMediumCollision = 4,
};

// What the closest-hit query found ahead.
struct SurfaceCandidate {
    bool hit = false;
    float t = 0.0f;      // distance in units of |direction|
    Vec3f position;      // hit point
    int32_t medium = -1;    // medium the hit material bounds, -1 for none
    int32_t instance = -1;  // instance index of the hit geometry
};

// The chosen event.
struct NextEvent {
    uint8_t kind = kInteractionNone;
    float distance = kNoWallDistance;  // 1e16 when nothing is ahead
    Vec3f position;
    int32_t medium = -1;  // boundary or colliding medium
    int32_t key = -1;     // boundary instance, or the colliding region's key
    float wall_distance = kNoWallDistance;
    int32_t wall_axis = -1;
};

// A surface hit this close beyond a tile wall lies on the wall.
inline constexpr float kWallTolerance = 5e-4f;

// Returns true when the tile wall ahead comes before the surface candidate:
// the wall counts until num_repetitions wraps (at most kMaxTileWraps) are made, and comes first when
// nothing is hit, the hit lies beyond it, or the hit is a medium boundary
// within 5e-4 beyond it (a boundary on the wall is passed by wrapping).
ORVIK_HD inline bool tile_wall_first(WallDistance wall, int32_t wraps_made, int32_t num_repetitions, bool hit,
                                     float hit_t, bool boundary) {
    const bool wall_counts = may_wrap_again(wraps_made, num_repetitions) && wall.axis != -1;
    return wall_counts && (!hit || hit_t > wall.distance || (boundary && wall.distance <= hit_t + kWallTolerance));
}

// Returns the next event for a ray from origin along unit direction d, given
// the surface candidate, the wall ahead, the wraps already made and the
// active regions (medium indices and keys, bottom first). A wall counts until
// num_repetitions wraps are made and wins over a farther hit and over a
// boundary within 5e-4 beyond it. Inside media one number is drawn for the
// free path and, when the collision comes first, a second one for the region
// that collides.
ORVIK_HD inline NextEvent decide_next_interaction(const SurfaceCandidate& hit, WallDistance wall, int32_t wraps_made,
                                                  int32_t num_repetitions, MediumTableView media,
                                                  const int32_t* region_media, const int32_t* region_keys,
                                                  int32_t region_count, Vec3f origin, Vec3f d, Pcg32& rng) {
    NextEvent event;
    event.wall_distance = wall.distance;
    event.wall_axis = wall.axis;
    const bool wall_first = tile_wall_first(wall, wraps_made, num_repetitions, hit.hit, hit.t, hit.medium >= 0);
    if (wall_first) {
        event.kind = kInteractionTileWall;
        event.distance = wall.distance;
    } else if (hit.hit) {
        event.kind = hit.medium >= 0 ? kInteractionMediumBoundary : kInteractionSurface;
        event.distance = hit.t;
        event.medium = hit.medium;
        event.key = hit.instance;
    }
    if (region_count > 0) {
        const FreePathSample path = combined_free_path(media, region_media, region_count, d, rng.next_float(), 0.0f);
        const float s = path.distance;
        if (path.total_extinction > 0.0f && std::isfinite(s) && s >= 0.0f && std::isfinite(event.distance) &&
            event.distance >= 0.0f && s < event.distance) {
            const int32_t slot = pick_collision_region(region_media, region_count, media, d, rng.next_float());
            event.kind = kInteractionMediumCollision;
            event.distance = s;
            event.medium = slot >= 0 ? region_media[slot] : -1;
            event.key = slot >= 0 ? region_keys[slot] : -1;
        }
    }
    if (event.kind == kInteractionTileWall || event.kind == kInteractionMediumCollision) {
        event.position = origin + d * event.distance;
    } else if (event.kind != kInteractionNone) {
        event.position = hit.position;
    }
    return event;
}

// The next event along a path segment, with the closest hit it was decided
// from.
struct Interaction {
    uint8_t kind = kInteractionNone;  // InteractionKind
    ClosestHit hit;
    float wall_distance = kNoWallDistance;
    int32_t wall_axis = -1;
    float distance = kNoWallDistance;  // units of |direction|; 1e16 when nothing is ahead
    Vec3f position;
    int32_t medium = -1;
    int32_t key = -1;
};

// Returns the next event from `origin` along unit `direction`, given `hit`,
// the closest hit of that ray (tmin 1e-4, tmax 1e30, no skipping), the active
// regions and the tile wraps made so far: a surface, a medium boundary, a tile
// wall, or a collision in the regions' media. Draws no number outside media,
// one inside, two on a collision. A broken medium table sets
// kTransportInvalidIndex in status.
// Media: int32_t boundary_medium(const ClosestHit&, uint32_t& status) const (-1: none),
// MediumTableView table(), SceneHeights heights(), float tile_x(), tile_y(),
// int32_t num_repetitions().
// This form counts the wraps against num_repetitions instead of the
// scene's count (a photon before its first interaction).
template <class Media>
ORVIK_HD Interaction next_medium_interaction(const Media& media, const ClosestHit& hit, Vec3f origin, Vec3f direction,
                                             const medium::RegionStack& regions, int32_t wraps_made,
                                             int32_t num_repetitions, Pcg32& rng, uint32_t& status) {
    SurfaceCandidate candidate;
    candidate.hit = hit.hit != 0;
    candidate.t = hit.t;
    candidate.position = load_vec3(hit.position);
    candidate.medium = hit.hit ? media.boundary_medium(hit, status) : -1;
    candidate.instance = hit.instance_index;
    const WallDistance wall =
        tile_wall_ahead(origin, direction, media.tile_x(), media.tile_y(), media.heights(), regions.depth);
    const NextEvent event =
        decide_next_interaction(candidate, wall, wraps_made, num_repetitions, media.table(), regions.region_ids,
                                regions.keys, regions.depth, origin, direction, rng);
    Interaction interaction;
    interaction.kind = event.kind;
    interaction.hit = hit;
    interaction.wall_distance = event.wall_distance;
    interaction.wall_axis = event.wall_axis;
    interaction.distance = event.distance;
    interaction.position = event.position;
    interaction.medium = event.medium;
    interaction.key = event.key;
    return interaction;
}

template <class Media>
ORVIK_HD Interaction next_medium_interaction(const Media& media, const ClosestHit& hit, Vec3f origin, Vec3f direction,
                                             const medium::RegionStack& regions, int32_t wraps_made, Pcg32& rng,
                                             uint32_t& status) {
    return next_medium_interaction(media, hit, origin, direction, regions, wraps_made, media.num_repetitions(), rng,
                                   status);
}

}  // namespace orvik
