#version 460
#extension GL_GOOGLE_include_directive : require
#include "harness.glsl"
#include "lib/uniform_bins.glsl"

TWIN_TABLES(UniformBinCase, int)

void main() {
    int i = twin_case_index();
    if (i < 0) return;
    results[i] = uniform_bin_index(cases[i].value, cases[i].range, cases[i].count);
}
