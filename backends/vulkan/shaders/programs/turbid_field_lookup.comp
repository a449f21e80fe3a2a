// One point of a resident TurbidField: the owner's deepest cell whose path
// is the point's Morton code at its depth, then the nearest cell up its
// parents with leaf area in the normal's bin (turbid/field_lookup.cpp).
#version 460
#extension GL_GOOGLE_include_directive : require

#include "shared/turbid_field_records.h"
#include "shared/turbid_kernel_records.h"

layout(local_size_x = TURBID_KERNEL_GROUP) in;

layout(std430, binding = 0) readonly buffer Cells { uint turbid_field_cells[]; };  // 6 words each
layout(std430, binding = 1) readonly buffer Bounds { vec4 turbid_field_bounds[]; };  // min|first, max|end
layout(std430, binding = 2) readonly buffer Bins { float turbid_field_bins[]; };  // 8 words each
#define ORVIK_TURBID_FIELD_TABLES
#include "lib/turbid_field.glsl"
layout(std430, binding = 3) writeonly buffer Output { TurbidFieldDeviceLookup result; };
layout(push_constant) uniform Push { TurbidFieldLookupPushConstants push; };

void main() {
    if (gl_LocalInvocationID.x != 0u) return;
    result = TurbidFieldDeviceLookup(0.0, 0u, 0u, 0u);
    if (push.owner >= push.owner_count) return;
    vec4 lo = turbid_field_bounds[2u * push.owner];
    vec4 hi = turbid_field_bounds[2u * push.owner + 1u];
    uint first = uint(lo.w);
    uint end = min(uint(hi.w), push.cell_count);
    if (first >= end) return;
    vec3 position = vec3(push.position[0], push.position[1], push.position[2]);
    uint code = morton_code_in_bounds(position, lo.xyz, hi.xyz, kTurbidFieldMaxDepth);
    uint best = deepest_turbid_field_cell(first, end, code);
    uint bin = turbid_field_orientation_bin(vec3(push.normal[0], push.normal[1], push.normal[2]));
    if (bin >= kTurbidFieldBinCount) return;
    uint cell = best;
    while (!turbid_field_bin_populated(cell, bin)) {
        cell = turbid_field_cells[6u * cell + 2u];
        if (cell >= push.cell_count) return;
    }
    uint at = 8u * (cell * kTurbidFieldBinCount + bin);
    result = TurbidFieldDeviceLookup(turbid_field_bins[at + 1u + min(push.value_kind, 2u)],
                                     turbid_field_cells[6u * best + 4u], turbid_field_cells[6u * cell + 4u], 1u);
}
