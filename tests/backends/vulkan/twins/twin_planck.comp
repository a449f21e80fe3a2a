#version 460
#extension GL_GOOGLE_include_directive : require
#include "harness.glsl"
#include "lib/planck.glsl"

TWIN_TABLES(PlanckCase, float)

void main() {
    int i = twin_case_index();
    if (i < 0) return;
    results[i] = planck_spectral_radiance_nm(cases[i].wavelength_nm, cases[i].temperature_k);
}
