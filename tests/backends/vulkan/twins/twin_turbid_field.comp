#version 460
#extension GL_GOOGLE_include_directive : require
#include "harness.glsl"
#include "turbid_field_twin_records.h"
#include "lib/turbid_field.glsl"

TWIN_TABLES(TurbidFieldCase, TurbidFieldResult)

void main() {
    int i = twin_case_index();
    if (i < 0) return;
    TurbidFieldCase c = cases[i];
    uvec2 pair = turbid_field_sort_pair(c.pair, c.step);
    results[i] = TurbidFieldResult(morton_code_in_bounds(c.point.xyz, c.bounds_min.xyz, c.bounds_max.xyz, c.levels),
                                   turbid_field_orientation_bin(c.normal.xyz), pair.x, pair.y);
}
