// Medium boundaries that lie on one another. Boxes that touch share a face:
// a ray crossing it meets the face one box leaves by and the face the other
// is entered by at one distance, and a closest-hit query returns only one of
// them; the walks step past the crossing, so the other would be lost and the
// stack inverted from there on. Every crossing of a walk therefore takes
// with it the boundaries that coincide with it, found by a short probe
// around the crossing.
//
// Probe:
//   void boundaries_near(Vec3f position, Vec3f direction, float behind, float ahead,
//                        BoundaryCrossingSet& out, uint32_t& status) const;
//       every medium boundary instance crossed by the segment from
//       position - behind * direction to position + ahead * direction (unit
//       direction): its nearest crossing there, noted with note_crossing
#pragma once

#include <cstdint>

#include "core/device/constants.h"
#include "core/device/host_device.h"
#include "core/device/region_stack.h"
#include "core/device/vec3.h"

namespace orvik {

// Most boundaries one probe keeps; more set `complete` false.
inline constexpr int32_t kCoincidentBoundaries = 8;
// The probe's reach (m) behind a crossing (the rounding of two faces on one
// plane) and ahead of it (the least a walk skips after a crossing).
inline constexpr float kCoincidentBehind = 5e-5f;
inline constexpr float kCoincidentAhead = kRayStart;

// Medium boundary crossings, one per boundary instance.
struct BoundaryCrossingSet {
    int32_t count = 0;
    bool complete = true;
    int32_t medium[kCoincidentBoundaries] = {};
    int32_t key[kCoincidentBoundaries] = {};
    float distance[kCoincidentBoundaries] = {};  // from the segment's start, m
    bool back_face[kCoincidentBoundaries] = {};  // the ray meets the side the geometric normal points to
};

// Notes one crossing, keeping the nearest of each instance.
ORVIK_HD inline void note_crossing(BoundaryCrossingSet& set, int32_t medium, int32_t key, float distance,
                                   bool back_face) {
    for (int32_t i = 0; i < set.count; ++i) {
        if (set.key[i] != key) continue;
        if (distance < set.distance[i]) {
            set.distance[i] = distance;
            set.back_face[i] = back_face;
        }
        return;
    }
    if (set.count >= kCoincidentBoundaries) {
        set.complete = false;
        return;
    }
    set.medium[set.count] = medium;
    set.key[set.count] = key;
    set.distance[set.count] = distance;
    set.back_face[set.count] = back_face;
    ++set.count;
}

// The crossings of `near` other than `key`, ordered by distance then key (so
// that the stack does not depend on the probe's order).
ORVIK_HD inline BoundaryCrossingSet coincident_others(const BoundaryCrossingSet& near, int32_t key) {
    BoundaryCrossingSet others;
    others.complete = near.complete;
    for (int32_t i = 0; i < near.count; ++i) {
        if (near.key[i] == key) continue;
        int32_t j = others.count++;
        for (; j > 0; --j) {
            const bool later = others.distance[j - 1] > near.distance[i] ||
                               (others.distance[j - 1] == near.distance[i] && others.key[j - 1] > near.key[i]);
            if (!later) break;
            others.medium[j] = others.medium[j - 1];
            others.key[j] = others.key[j - 1];
            others.distance[j] = others.distance[j - 1];
            others.back_face[j] = others.back_face[j - 1];
        }
        others.medium[j] = near.medium[i];
        others.key[j] = near.key[i];
        others.distance[j] = near.distance[i];
        others.back_face[j] = near.back_face[i];
    }
    return others;
}

// Returns the boundaries that coincide with the crossing of `key` at
// `position` along unit `direction`, other than `key`, in the order of
// coincident_others. Scenes whose boundaries never touch get none, and their
// walks stay as they were.
template <class Probe>
ORVIK_HD BoundaryCrossingSet coincident_boundaries(const Probe& probe, int32_t key, Vec3f position, Vec3f direction,
                                                   uint32_t& status) {
    BoundaryCrossingSet near;
    probe.boundaries_near(position, direction, kCoincidentBehind, kCoincidentAhead, near, status);
    return coincident_others(near, key);
}

// Applies the crossings `others` after a first one whose status is `first`
// (not overflow): overflow when the stack refuses any of them (the ones
// before it stay applied), else `first`.
ORVIK_HD inline medium::RegionCrossingStatus apply_coincident(medium::RegionStack& regions,
                                                              const BoundaryCrossingSet& others,
                                                              medium::RegionCrossingStatus first) {
    for (int32_t i = 0; i < others.count; ++i) {
        if (regions.apply_crossing(others.medium[i], others.key[i], 0.0f).status ==
            medium::RegionCrossingStatus::overflow) {
            return medium::RegionCrossingStatus::overflow;
        }
    }
    return first;
}

// Applies the crossing of boundary `key` of `medium` at `position` and those
// that coincide with it. Returns overflow when the stack refuses any of them
// (the ones before it stay applied), else the first crossing's status.
template <class Probe>
ORVIK_HD medium::RegionCrossingStatus cross_boundary(const Probe& probe, medium::RegionStack& regions, int32_t medium,
                                                     int32_t key, Vec3f position, Vec3f direction, uint32_t& status) {
    const medium::RegionCrossingStatus first = regions.apply_crossing(medium, key, 0.0f).status;
    if (first == medium::RegionCrossingStatus::overflow) return first;
    return apply_coincident(regions, coincident_boundaries(probe, key, position, direction, status), first);
}

}  // namespace orvik
