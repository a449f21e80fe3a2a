#version 460
#extension GL_GOOGLE_include_directive : require
#include "harness.glsl"
#include "lib/running_tally.glsl"
#include "tile_twin_records.h"

TWIN_TABLES(TallyCase, TallyResult)

void main() {
    int i = twin_case_index();
    if (i < 0) return;
    float mean = 0.0;
    float squared_deviations = 0.0;
    for (int k = 0; k < cases[i].count; ++k) running_tally_add(mean, squared_deviations, cases[i].samples[k], k);
    results[i] = TallyResult(mean, squared_deviations);
}
