#version 460
#extension GL_GOOGLE_include_directive : require
#include "harness.glsl"
#include "lib/fixed_point.glsl"

// Every case adds its value to accumulator (case mod kFixedPointSlots) of
// the result table at that slot's exponent.
TWIN_TABLES(float, FixedPointAccumulator)

void main() {
    int i = twin_case_index();
    if (i < 0) return;
    uint slot = uint(i) % kFixedPointSlots;
    bool past = false;
    FIXED_POINT_ADD(results, slot, cases[i], int(kFixedPointFirstExponent + slot * kFixedPointExponentStep), past);
    if (past) atomicAdd(results[kFixedPointSlots].words[0], 1u);
}
