#version 460
#extension GL_GOOGLE_include_directive : require
#include "harness.glsl"
#include "four_component_twin_records.h"
#include "lib/four_component_class.glsl"

TWIN_TABLES(FourComponentCase, FourComponentClassResult)

void main() {
    int i = twin_case_index();
    if (i < 0) return;
    FourComponentCase c = cases[i];
    vec4 fractions;
    results[i].label = classify_four_component_pixel(c.counts, c.num_samples, fractions);
    results[i].fractions = fractions;
    results[i].hit_class = four_component_class(c.soil != 0u, c.shaded != 0u);
}
