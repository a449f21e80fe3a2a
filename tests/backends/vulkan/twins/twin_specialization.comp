#version 460
#extension GL_GOOGLE_include_directive : require
#include "harness.glsl"

// Specialization constant 0 chosen at pipeline creation; 7 when none is given.
layout(constant_id = 0) const uint kMark = 7u;

TWIN_TABLES(uint, uint)

void main() {
    int i = twin_case_index();
    if (i < 0) return;
    results[i] = cases[i] * kMark;
}
