// The backward bodies' tracer over OptiX (the tracer of
// core/transport/backward_events.h).
#pragma once

#include "core/shading/coincident_boundaries.h"
#include "core/shading/repetition.h"
#include "backends/optix/programs/path_records.h"
#include "backends/optix/programs/program_api.h"
#include "core/device/constants.h"
#include "core/device/vec3.h"
#include "core/ray_query.h"

namespace orvik::optix::programs {

// The backward bodies' tracer over OptiX: radiance traces leave their hit
// record in the path's slot; shadow traces follow the repetitive tiles.
struct OptixBackwardTracer {
    OptixTraversableHandle handle = 0;
    PathHit* slot = nullptr;
    std::int32_t num_repetitions = 0;
    float tile_x = 0.0f;
    float tile_y = 0.0f;
    SceneHeights heights;

    // Only a trace started kRayStart behind a boundary just crossed runs the
    // any-hit program that passes over boundaries within the start offset;
    // every other trace meets every surface from tmin on, as Embree's do.
    ORVIK_HD ClosestHit closest(Vec3f o, Vec3f d, float tmin, float tmax, bool skip_boundaries = false) const {
        unsigned int p0 = 0;
        unsigned int p1 = 0;
        pointer_to_payload(slot, p0, p1);
        const unsigned int flags = skip_boundaries ? OPTIX_RAY_FLAG_NONE : OPTIX_RAY_FLAG_DISABLE_ANYHIT;
        optixTrace(handle, float3{o.x, o.y, o.z}, float3{d.x, d.y, d.z}, tmin, tmax, 0.0f, 255, flags, kRadianceRay,
                   kRayTypes, kRadianceRay, p0, p1);
        return *slot;
    }

    // Every medium boundary the segment from position - behind * d to
    // position + ahead * d crosses: the any-hit program of a trace without
    // closest hit notes each and passes on (core/shading/coincident_boundaries.h).
    ORVIK_HD void boundaries_near(Vec3f position, Vec3f d, float behind, float ahead, BoundaryCrossingSet& out) const {
        unsigned int p0 = 0;
        unsigned int p1 = 0;
        pointer_to_payload(&out, p0, p1);
        const Vec3f o = position - d * behind;
        optixTrace(handle, float3{o.x, o.y, o.z}, float3{d.x, d.y, d.z}, 0.0f, behind + ahead, 0.0f, 255,
                   OPTIX_RAY_FLAG_DISABLE_CLOSESTHIT, kRadianceRay, kRayTypes, kShadowRay, p0, p1);
    }

    // Within one tile: anything between the start offset and `distance`.
    ORVIK_HD bool blocked(Vec3f o, Vec3f d, float distance) const {
        unsigned int hit = 0;
        unsigned int unused = 0;
        optixTrace(handle, float3{o.x, o.y, o.z}, float3{d.x, d.y, d.z}, kRayStart, distance, 0.0f, 255,
                   OPTIX_RAY_FLAG_TERMINATE_ON_FIRST_HIT, kShadowRay, kRayTypes, kShadowRay, hit, unused);
        return hit != 0;
    }

    ORVIK_HD bool occluded(Vec3f o, Vec3f d, float distance) const {
        struct Tile {
            const OptixBackwardTracer& tracer;
            ORVIK_HD bool occluded(Vec3f origin, Vec3f direction, float length) const {
                return tracer.blocked(origin, direction, length);
            }
        };
        return occluded_through_walls(Tile{*this}, num_repetitions, tile_x, tile_y, o, d, distance, heights);
    }
};

}  // namespace orvik::optix::programs
