// The regions of closed medium volumes that enclose a point, found by
// stepping along a ray from surface to surface: a region is active exactly
// when the first crossing of its boundary ahead of the point leaves it (the
// medium's orientation says which side is inside).
//
// Stepper:
//   RegionStep next(Vec3f from, Vec3f direction, float tmin, uint32_t& status) const;
//       the next surface from `from`: its position, the side met and the
//       medium it bounds (-1 for none); sets failure bits in status
//   and the probe of core/shading/coincident_boundaries.h: boundaries that
//   coincide with a surface count as met there too.
#pragma once

#include <cstdint>

#include "core/shading/coincident_boundaries.h"
#include "core/shading/free_path.h"
#include "core/device/constants.h"
#include "core/device/host_device.h"
#include "core/device/region_stack.h"
#include "core/device/vec3.h"
#include "core/transport_failure.h"

namespace orvik {

// Most boundary instances one query records, and most surfaces a
// collecting query steps over.
inline constexpr int32_t kRegionQueryInstances = 128;
inline constexpr int32_t kRegionQuerySteps = 1024;

// One surface of a stepping query.
struct RegionStep {
    bool hit = false;
    Vec3f position;
    bool back_face = false;  // the ray meets the side the geometric normal points to
    int32_t medium = -1;     // the medium the surface bounds, -1 for none
    int32_t instance = -1;   // the boundary instance: the region's key
};

// Notes the first crossing of a boundary ahead of a point: one that leaves
// its region (the medium's orientation says which side is inside) makes the
// region active. Returns false when the stack is full.
ORVIK_HD inline bool note_region_crossing(MediumTableView media, medium::RegionStack& regions, int32_t medium,
                                          int32_t key, bool back_face) {
    const int32_t orientation = media.records[medium].orientation;
    const bool leaving = (orientation == 1 && back_face) || (orientation == -1 && !back_face);
    if (!leaving || regions.holds(key)) return true;
    return regions.push(medium, key);
}

// Returns the regions enclosing `origin`, in the order their leaving
// crossings are met along `direction` (the first step from tmin, the others
// from kRayStart past each surface). A collecting query (scenes that hold a
// homogeneous medium) counts every boundary instance ahead: more than 128 of
// them, or more surfaces than kRegionQuerySteps, set failure code 1, more
// than 8 regions code 2, and no region is returned. Otherwise the query
// stops quietly after 128 surfaces or at 8 regions.
template <class Stepper>
ORVIK_HD medium::RegionStack step_active_regions(const Stepper& stepper, MediumTableView media, Vec3f origin,
                                                 Vec3f direction, float tmin, bool collecting, uint32_t& status) {
    medium::RegionStack regions;
    int32_t seen[kRegionQueryInstances];
    int32_t seen_count = 0;
    Vec3f from = origin;
    float start = tmin;
    const int32_t steps = collecting ? kRegionQuerySteps : kRegionQueryInstances;
    for (int32_t step = 0; step < steps; ++step) {
        const RegionStep hit = stepper.next(from, direction, start, status);
        if (!hit.hit) return regions;
        start = kRayStart;
        from = hit.position + direction * kRayStepOff;
        if (hit.medium < 0) continue;
        // The boundaries on this one are met here as well, before anything
        // the step past it would reach.
        const BoundaryCrossingSet others =
            coincident_boundaries(stepper, hit.instance, hit.position, direction, status);
        for (int32_t k = -1; k < others.count; ++k) {
            const int32_t key = k < 0 ? hit.instance : others.key[k];
            bool known = false;
            for (int32_t i = 0; i < seen_count; ++i) known = known || seen[i] == key;
            if (known) continue;
            if (seen_count == kRegionQueryInstances) {
                if (!collecting) return regions;
                status = with_failure(status, TransportFailureCode::boundary_query_capacity);
                return medium::RegionStack{};
            }
            seen[seen_count++] = key;
            if (!note_region_crossing(media, regions, k < 0 ? hit.medium : others.medium[k], key,
                                      k < 0 ? hit.back_face : others.back_face[k])) {
                if (!collecting) return regions;
                status = with_failure(status, TransportFailureCode::active_region_capacity);
                return medium::RegionStack{};
            }
        }
    }
    if (collecting) {
        status = with_failure(status, TransportFailureCode::boundary_query_capacity);
        return medium::RegionStack{};
    }
    return regions;
}

}  // namespace orvik
