#version 460
#extension GL_GOOGLE_include_directive : require
#include "harness.glsl"
#include "lib/repetitive_tile.glsl"

TWIN_TABLES(WallCase, WallDistance)

void main() {
    int i = twin_case_index();
    if (i < 0) return;
    WallCase c = cases[i];
    results[i] = repetitive_wall_distance(c.scene_x_size, c.scene_y_size, c.origin.xyz, c.direction.xyz);
}
