#version 460
#extension GL_GOOGLE_include_directive : require
#include "harness.glsl"
#include "lib/ray_offset.glsl"

TWIN_TABLES(RayOffsetCase, vec4)

void main() {
    int i = twin_case_index();
    if (i < 0) return;
    RayOffsetCase c = cases[i];
    results[i] = vec4(offset_ray_origin(c.point.xyz, c.normal.xyz, c.direction.xyz), 0.0);
}
