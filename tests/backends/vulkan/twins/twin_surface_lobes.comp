#version 460
#extension GL_GOOGLE_include_directive : require
#include "harness.glsl"
#include "lib/phase.glsl"
#include "lib/surface_lobes.glsl"
#include "lobe_twin_records.h"

TWIN_TABLES(LobeCase, LobeResult)

void main() {
    int i = twin_case_index();
    if (i < 0) return;
    LobeCase c = cases[i];
    LobeState state = LobeState(c.params, c.orientation, c.valid != 0u, c.first.xyz, c.second.xyz, c.side != 0u);
    results[i].value = evaluate_field_lobe(c.surface_model_id, state);
    results[i].pdf = field_lobe_pdf(c.surface_model_id, state);
    state.second = c.uniforms.xyz;
    LobeSample s = sample_field_lobe(c.surface_model_id, state);
    results[i].sample_direction = vec4(s.direction, 0.0);
    results[i].sample_pdf = s.pdf;
    results[i].sample_valid = s.valid ? 1u : 0u;
    results[i].rpv = rpv_brdf(c.params, c.first.xyz, c.second.xyz);
    results[i].fresnel = fresnel_dielectric(c.ci, c.n);
    results[i].water = water_brdf(c.params, c.orientation, c.first.xyz, c.second.xyz, c.side != 0u);
    results[i].water_pdf =
        water_pdf(c.first.xyz, c.second.xyz, c.params[0], c.params[1], c.params[2], c.params[3], c.orientation);
    results[i].phase = henyey_greenstein(c.g, c.cos_theta);
    results[i].phase_cosine = sample_henyey_greenstein_cosine(c.g, c.uniforms.x);
    results[i].phase_direction = vec4(sample_henyey_greenstein(c.first.xyz, c.g, c.uniforms.x, c.uniforms.y), 0.0);
    results[i].model = builtin_surface_model(c.surface_model_id);
}
