#version 460
#extension GL_GOOGLE_include_directive : require
#include "harness.glsl"
#include "turbid_field_twin_records.h"

layout(std430, binding = 2) readonly buffer Cells { uint turbid_field_cells[]; };
layout(std430, binding = 3) readonly buffer Bounds { vec4 turbid_field_bounds[]; };
layout(std430, binding = 4) readonly buffer Bins { float turbid_field_bins[]; };
#define ORVIK_TURBID_FIELD_TABLES
#include "lib/turbid_field.glsl"

TWIN_TABLES(TurbidFieldSourceCase, TurbidFieldSourceResult)

void main() {
    int i = twin_case_index();
    if (i < 0) return;
    TurbidFieldSourceCase c = cases[i];
    vec4 lo = turbid_field_bounds[2u * c.owner];
    vec4 hi = turbid_field_bounds[2u * c.owner + 1u];
    uint code = morton_code_in_bounds(c.point.xyz, lo.xyz, hi.xyz, kTurbidFieldMaxDepth);
    uint deepest = deepest_turbid_field_cell(uint(lo.w), min(uint(hi.w), c.cell_count), code);
    uvec2 at = turbid_field_source_bin(c.owner, c.point.xyz, c.normal.xyz, c.cell_count);
    results[i] = TurbidFieldSourceResult(deepest, at.x, at.y, 0u);
}
