#version 460
#extension GL_GOOGLE_include_directive : require
#include "harness.glsl"
#include "media_twin_records.h"

#include "lib/coincident_boundaries.glsl"

TWIN_TABLES(CoincidentCase, CoincidentResult)

void main() {
    int i = twin_case_index();
    if (i < 0) return;
    CoincidentCase c = cases[i];
    BoundaryCrossingSet near = empty_boundary_crossing_set();
    for (int k = 0; k < c.noted; ++k) note_crossing(near, c.medium[k], c.key[k], c.distance[k], c.back_face[k] != 0);
    BoundaryCrossingSet others = coincident_others(near, c.crossing_key);
    results[i].near_count = near.count;
    results[i].near_complete = near.complete ? 1 : 0;
    results[i].others_count = others.count;
    results[i].others_complete = others.complete ? 1 : 0;
    for (int k = 0; k < kCoincidentBoundaries; ++k) {
        results[i].near_medium[k] = near.medium[k];
        results[i].near_key[k] = near.key[k];
        results[i].near_distance[k] = near.distance[k];
        results[i].near_back_face[k] = near.back_face[k] ? 1 : 0;
        results[i].others_medium[k] = others.medium[k];
        results[i].others_key[k] = others.key[k];
        results[i].others_distance[k] = others.distance[k];
        results[i].others_back_face[k] = others.back_face[k] ? 1 : 0;
    }

    RegionStack regions = empty_region_stack();
    regions.depth = c.depth;
    regions.region_ids = c.region_ids;
    regions.keys = c.keys;
    int first = apply_crossing(regions, c.crossing_medium, c.crossing_key, 0.0).status;
    results[i].crossing_status = first == kRegionOverflow ? first : apply_coincident(regions, others, first);
    results[i].depth_after = regions.depth;
    results[i].region_ids_after = regions.region_ids;
    results[i].keys_after = regions.keys;
}
