// Medium boundaries that lie on one another, the twin of
// core/shading/coincident_boundaries.h: the crossings a probe around a
// crossing notes, their order, and applying them after the crossing itself.
// The probe (a ray query) is media_walk.glsl's boundaries_near.
#ifndef ORVIK_LIB_COINCIDENT_BOUNDARIES_GLSL
#define ORVIK_LIB_COINCIDENT_BOUNDARIES_GLSL

#include "lib/constants.glsl"
#include "lib/region_stack.glsl"

const int kCoincidentBoundaries = 8;
const float kCoincidentBehind = 5e-5;
const float kCoincidentAhead = kRayStart;

// Medium boundary crossings, one per boundary instance.
struct BoundaryCrossingSet {
    int count;
    bool complete;
    int medium[kCoincidentBoundaries];
    int key[kCoincidentBoundaries];
    float distance[kCoincidentBoundaries];  // from the segment's start, m
    bool back_face[kCoincidentBoundaries];  // the ray meets the side the geometric normal points to
};

BoundaryCrossingSet empty_boundary_crossing_set() {
    BoundaryCrossingSet set;
    set.count = 0;
    set.complete = true;
    for (int i = 0; i < kCoincidentBoundaries; ++i) {
        set.medium[i] = 0;
        set.key[i] = 0;
        set.distance[i] = 0.0;
        set.back_face[i] = false;
    }
    return set;
}

// Notes one crossing, keeping the nearest of each instance.
void note_crossing(inout BoundaryCrossingSet set, int medium, int key, float distance, bool back_face) {
    for (int i = 0; i < set.count; ++i) {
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

// The crossings of `near` other than `key`, ordered by distance then key.
BoundaryCrossingSet coincident_others(BoundaryCrossingSet near, int key) {
    BoundaryCrossingSet others = empty_boundary_crossing_set();
    others.complete = near.complete;
    for (int i = 0; i < near.count; ++i) {
        if (near.key[i] == key) continue;
        int j = others.count++;
        for (; j > 0; --j) {
            bool later = others.distance[j - 1] > near.distance[i] ||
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

// Applies the crossings `others` after a first one whose status is `first`
// (not overflow): kRegionOverflow when the stack refuses any of them (the
// ones before it stay applied), else `first`.
int apply_coincident(inout RegionStack regions, BoundaryCrossingSet others, int first) {
    for (int i = 0; i < others.count; ++i) {
        if (apply_crossing(regions, others.medium[i], others.key[i], 0.0).status == kRegionOverflow) {
            return kRegionOverflow;
        }
    }
    return first;
}

#endif
