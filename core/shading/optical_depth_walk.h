// The optical depth of a ray walked towards a light through the medium
// boundaries and tile walls ahead of it (shading/light_walk.h), for every
// backend: spectral extinction of homogeneous media in one band, or the
// majorants of every medium, with the share of each tracked region (the
// view regions of a hotspot correction).
#pragma once

#include <cstdint>

#include "core/shading/boundary_traversal.h"
#include "core/shading/free_path.h"
#include "core/shading/light_walk.h"
#include "core/device/host_device.h"
#include "core/device/optical_turbid_medium.h"
#include "core/device/region_stack.h"
#include "core/transport_failure.h"

namespace orvik {

// The tables the extinction of a region is read from. The spectral table
// holds a homogeneous medium's absorption then scattering blocks of
// band_count values at its offset.
struct OpticalDepthTables {
    MediumTableView media;
    const float* spectral_params = nullptr;
    int64_t spectral_param_count = 0;
    int32_t band_count = 0;
};

// Extinction (1/m) of a region's medium along direction: spectral for
// homogeneous media when band >= 0, their majorant otherwise. An index
// outside the tables sets kTransportInvalidIndex and counts 0.
ORVIK_HD inline float region_extinction(const OpticalDepthTables& tables, int32_t medium, Vec3f direction, int32_t band,
                                        uint32_t& status) {
    if (medium < 0 || medium >= tables.media.count) {
        status |= kTransportInvalidIndex;
        return 0.0f;
    }
    const OpticalTurbidMediumRecord& record = tables.media.records[medium];
    if (!is_homogeneous_medium(record) || band < 0) {
        return optical_turbid_extinction(record, direction);
    }
    const int64_t o = record.homogeneous_spectral_offset;
    const int64_t absorption = o + band;
    const int64_t scattering = o + static_cast<int64_t>(tables.band_count) + band;
    if (o < 0 || band >= tables.band_count || scattering >= tables.spectral_param_count) {
        status |= kTransportInvalidIndex;
        return 0.0f;
    }
    return tables.spectral_params[absorption] + tables.spectral_params[scattering];
}

// Gathers the optical depth of a walk and each tracked region's share; an
// opaque surface blocks it.
struct OpticalDepthPolicy {
    const OpticalDepthTables& tables;
    const medium::RegionStack* tracked;
    int32_t band;
    uint32_t& status;
    BoundaryTraversal result;

    ORVIK_HD float extinction(const medium::RegionStack& regions, Vec3f direction) const {
        float total = 0.0f;
        for (int32_t r = 0; r < regions.depth; ++r) {
            total += region_extinction(tables, regions.region_ids[r], direction, band, status);
        }
        return total;
    }

    ORVIK_HD bool add_segment(const medium::RegionStack& regions, Vec3f direction, float length, float extinction) {
        result.optical_depth += extinction * length;
        if (tracked == nullptr) return true;
        const int32_t tracked_count = tracked->depth < kMaxOverlappingMedia ? tracked->depth : kMaxOverlappingMedia;
        for (int32_t j = 0; j < tracked_count; ++j) {
            for (int32_t r = 0; r < regions.depth; ++r) {
                if (regions.keys[r] != tracked->keys[j]) {
                    continue;
                }
                result.path_length[j] += length;
                result.region_optical_depth[j] +=
                    length * region_extinction(tables, regions.region_ids[r], direction, -1, status);
                break;
            }
        }
        return true;
    }

    template <class Hit>
    ORVIK_HD bool pass_opaque(const Hit&) {
        result.blocked = 1;
        return false;
    }
};

// Walks from `origin` (advanced in place) along `direction` through `tracer`
// (a walk_to_light tracer) until the ray leaves every medium, gathering the
// optical depth; `regions` is updated in place and the share of each region
// of `tracked` is recorded. band >= 0 uses the spectral extinction of
// homogeneous media in that band and re-reads the regions at the start;
// band < 0 uses the majorants. The result is blocked when an opaque surface
// is met or when the ray would run forever inside a medium; a crossing that
// overflows the stack or a walk out of steps also sets its failure code in
// status (walk_to_light).
template <class Tracer>
ORVIK_HD BoundaryTraversal walk_optical_depth(const Tracer& tracer, const OpticalDepthTables& tables, Vec3f& origin,
                                              Vec3f direction, medium::RegionStack& regions,
                                              const medium::RegionStack* tracked, int32_t band, uint32_t& status) {
    if (band >= 0) regions = tracer.regions_at(origin, direction, 0.0f, status);
    OpticalDepthPolicy policy{tables, tracked, band, status, {}};
    switch (walk_to_light(tracer, policy, origin, direction, regions, status)) {
        case LightWalkEnd::escaped:
        case LightWalkEnd::stopped: break;
        default: policy.result.blocked = 1; break;
    }
    return policy.result;
}

}  // namespace orvik
