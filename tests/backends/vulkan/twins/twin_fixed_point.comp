#version 460
#extension GL_GOOGLE_include_directive : require
#include "harness.glsl"
#include "lib/fixed_point.glsl"

// Every case adds its value to accumulator (case mod kFixedPointSlots) of
// the result table.
TWIN_TABLES(float, FixedPointAccumulator)

void main() {
    int i = twin_case_index();
    if (i < 0) return;
    FIXED_POINT_ADD(results, uint(i) % kFixedPointSlots, cases[i]);
}
