#version 460
#extension GL_GOOGLE_include_directive : require
#include "harness.glsl"
#include "energy_balance_twin_records.h"
#include "lib/face_optics.glsl"
#include "lib/grey_body.glsl"

TWIN_TABLES(EnergyBalanceTwinCase, EnergyBalanceTwinResult)

void main() {
    int i = twin_case_index();
    if (i < 0) return;
    EnergyBalanceTwinCase c = cases[i];
    FaceOptics f = clamped_face_optics(c.reflectance, c.transmittance);
    results[i] = EnergyBalanceTwinResult(f.reflectance, f.transmittance,
                                         grey_body_radiance(c.emissivity, c.temperature_k), 0.0);
}
