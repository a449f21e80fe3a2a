#version 460
#extension GL_GOOGLE_include_directive : require
#include "harness.glsl"
#include "leaf_twin_records.h"
#include "lib/leaf_constants.glsl"
#include "lib/leaf_photosynthesis.glsl"

TWIN_TABLES(LeafScalarCase, LeafScalarResult)

void main() {
    int i = twin_case_index();
    if (i < 0) return;
    LeafScalarCase c = cases[i];
    LeafTemperatureStep step = newton_temperature_step(c.temperature, c.f, c.df, c.max_step, c.tolerance);
    results[i] = LeafScalarResult(
        saturation_vapor_pressure(c.temperature), saturation_vapor_pressure_slope(c.temperature), step.temperature,
        step.converged ? 1u : 0u, arrhenius(c.activation_energy, c.temperature),
        high_temperature_factor(c.temperature, c.entropy, c.deactivation_energy),
        peaked_arrhenius(c.k25, c.activation_energy, c.deactivation_energy, c.entropy, c.temperature),
        select_quadratic_root(c.a, c.b, c.c, c.sign_hint));
}
