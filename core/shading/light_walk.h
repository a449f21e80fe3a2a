// The walk of a ray towards a light (the sun, the sky) through the medium
// boundaries and tile walls ahead of it.
//
// The walk is the same for every backend and every caller: the tracer it is
// given finds the next surface and the regions around a point, and a policy
// says what the walk passes (the optical depth it gathers, what an opaque
// surface does, when it gives up). The walk owns the order of events: the
// tile wall or the surface ahead (tile_wall_first), the attenuation of the
// segment, then the wrap, the escape, the opaque surface or the crossing.
//
// Tracer:
//   Hit closest(Vec3f origin, Vec3f direction, int32_t step, uint32_t& status) const;
//       the next surface: a WalkHit, or a record with its fields
//   RegionStack regions_at(Vec3f origin, Vec3f direction, float tmin, uint32_t& status) const;
//       the regions around origin; sets failure bits in status
//   bool requery_after_crossing(const Hit&) const;
//       re-read the regions at a crossing instead of applying it
//   boundaries_near: the probe of core/shading/coincident_boundaries.h
//   float tile_x, tile_y; int32_t num_repetitions;  the repetitive tile
//   SceneHeights heights;  the heights between which the tracer meets anything
// Policy:
//   float extinction(const RegionStack&, Vec3f direction);  summed, 1/m
//   bool add_segment(const RegionStack&, Vec3f direction, float length, float extinction);
//       false: nothing useful passes any more, the walk stops
//   bool pass_opaque(const Hit&);  true: the walk goes on through the surface
// The tracer's queries set failure bits (core/transport_failure.h) in the
// status word the walk was given; the walk then ends as failed. A crossing
// the region stack refuses and a walk out of steps set theirs too: a light
// they drop would be a darker result, not an error.
#pragma once

#include <cmath>
#include <cstdint>

#include "core/shading/coincident_boundaries.h"
#include "core/shading/free_path.h"
#include "core/shading/next_interaction.h"
#include "core/shading/repetition.h"
#include "core/device/constants.h"
#include "core/device/host_device.h"
#include "core/device/region_stack.h"
#include "core/device/vec3.h"
#include "core/transport_failure.h"

namespace orvik {

// Most steps (surfaces and crossings) of one walk. Wraps are bounded by the
// repetition count instead: a sun ray crossing a wide canopy at a low sun
// wraps many times on a narrow tile.
inline constexpr int32_t kLightWalkSteps = 128;

// The next surface of a walk step, as a tracer reports it.
struct WalkHit {
    bool hit = false;
    float t = 0.0f;  // units of |direction|
    Vec3f position;
    int32_t medium = -1;  // the medium the surface bounds; -1 for an opaque surface
    int32_t key = -1;     // the boundary instance
};

enum class LightWalkEnd : uint8_t {
    escaped = 0,    // left the scene: the policy holds what passed
    stopped = 1,    // the policy stopped it (opaque surface, cutoff)
    unbounded = 2,  // inside a medium that never ends ahead
    overflow = 3,   // a crossing the region stack refuses (its bit set in status)
    exhausted = 4,  // kLightWalkSteps steps did not reach the light (its bit set in status)
    failed = 5,     // a query failed: status holds why
    bounded = 6,    // kMaxTileWraps wraps ended it inside the scene: no light got through
};

// Walks from `origin` (advanced in place to where the walk ended) along unit
// `direction`, starting in `regions` (updated in place). Returns how the
// walk ended; a walk given a status word with failure bits set does not start.
//
// At the tile walls of a repeated scene (num_repetitions > 0) the ray
// re-enters the tile through the opposite wall: light on its way to a point
// crosses the periodic scene whatever the count, so up to light_wrap_limit
// times; one that kMaxTileWraps stops inside the scene has not reached the light
// (bounded, or unbounded inside a medium). Wraps do not spend the steps. A ray outside
// every region that lies above the scene heading up (or below it heading
// down) has escaped: no further tile holds anything it could meet.
template <class Tracer, class Policy>
ORVIK_HD inline LightWalkEnd walk_to_light(const Tracer& tracer, Policy& policy, Vec3f& origin, Vec3f direction,
                                           medium::RegionStack& regions, uint32_t& status) {
    int32_t wraps = 0;
    const int32_t wrap_limit = light_wrap_limit(tracer.num_repetitions, tracer.heights);
    for (int32_t step = 0; step < kLightWalkSteps; ++step) {
        if (status != 0) return LightWalkEnd::failed;
        const auto hit = tracer.closest(origin, direction, step + wraps, status);
        const WallDistance wall =
            tile_wall_ahead(origin, direction, tracer.tile_x, tracer.tile_y, tracer.heights, regions.depth);
        const bool wall_first = tile_wall_first(wall, wraps, wrap_limit, hit.hit, hit.t, hit.medium >= 0);
        float segment = hit.hit ? hit.t : kNoWallDistance;
        if (wall_first && wall.distance < segment) segment = wall.distance;
        if (regions.depth > 0) {
            const float extinction = policy.extinction(regions, direction);
            // Inside a medium that never ends: nothing gets through.
            if (!hit.hit && !wall_first && extinction > 0.0f) return LightWalkEnd::unbounded;
            if (!policy.add_segment(regions, direction, segment, extinction)) return LightWalkEnd::stopped;
        }
        if (wall_first) {
            origin =
                wrap_into_tile(origin + direction * wall.distance, direction, wall.axis, tracer.tile_x, tracer.tile_y) +
                direction * kRayStepOff;
            regions = tracer.regions_at(origin, direction, 0.0f, status);
            if (status != 0) return LightWalkEnd::failed;
            ++wraps;
            --step;  // a wrap is no step
            continue;
        }
        if (!hit.hit)
            return wrap_limit == kMaxTileWraps && wall.axis != -1 ? LightWalkEnd::bounded : LightWalkEnd::escaped;
        if (hit.medium < 0) {
            if (!policy.pass_opaque(hit)) return LightWalkEnd::stopped;
            origin = hit.position + direction * kRayStepOff;
            continue;
        }
        if (tracer.requery_after_crossing(hit)) {
            origin = hit.position;
            regions = tracer.regions_at(origin, direction, kRayStart, status);
            if (status != 0) return LightWalkEnd::failed;
            continue;
        }
        if (cross_boundary(tracer, regions, hit.medium, hit.key, hit.position, direction, status) ==
            medium::RegionCrossingStatus::overflow) {
            status = with_failure(status, TransportFailureCode::active_region_capacity);
            return LightWalkEnd::overflow;
        }
        origin = hit.position + direction * kRayStepOff;
    }
    status = with_failure(status, TransportFailureCode::boundary_traversal_limit);
    return LightWalkEnd::exhausted;
}

// Transmittance below which a walk to the sky stops with 0.
inline constexpr float kSkyTransmittanceCutoff = 1e-6f;

// The policy of a walk to the sky: the transmittance at the media's
// majorants, given up below the cutoff; an opaque surface lets nothing through.
struct SkyTransmittancePolicy {
    MediumTableView media;
    float transmittance = 1.0f;

    ORVIK_HD float extinction(const medium::RegionStack& regions, Vec3f direction) const {
        return region_stack_extinction(regions.region_ids, regions.depth, media, direction);
    }
    ORVIK_HD bool add_segment(const medium::RegionStack&, Vec3f, float length, float extinction) {
        transmittance *= std::exp(-length * extinction);
        if (transmittance < kSkyTransmittanceCutoff) transmittance = 0.0f;
        return transmittance > 0.0f;
    }
    template <class Hit>
    ORVIK_HD bool pass_opaque(const Hit&) {
        transmittance = 0.0f;
        return false;
    }
};

}  // namespace orvik
