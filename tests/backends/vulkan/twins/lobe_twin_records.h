// Case and result records of the Surface lobe and phase twins, read by C++
// and GLSL alike.
#ifndef ORVIK_TESTS_LOBE_TWIN_RECORDS_H
#define ORVIK_TESTS_LOBE_TWIN_RECORDS_H

#include "core/device/shared_record.h"

#ifdef __cplusplus
namespace orvik::vulkan::twins {
using glsl::uint;
using glsl::vec2;
using glsl::vec4;
#endif

struct LobeCase {
    vec4 first;     // wi
    vec4 second;    // wo of the evaluations
    vec4 uniforms;  // (u0, u1, u2) of the samplers
    float params[4];
    vec2 orientation;
    uint valid;
    uint side;
    uint surface_model_id;
    float ci;  // fresnel_dielectric(ci, n)
    float n;
    float g;  // Henyey-Greenstein asymmetry
    float cos_theta;
    float unused[3];
};

struct LobeResult {
    vec4 sample_direction;  // sample_field_lobe
    vec4 phase_direction;   // sample_henyey_greenstein(wi, g, u0, u1)
    float sample_pdf;
    uint sample_valid;
    float value;  // evaluate_field_lobe
    float pdf;    // field_lobe_pdf
    float rpv;    // rpv_brdf(params, wi, wo)
    float fresnel;
    float water;      // water_brdf(params, orientation, wi, wo, side)
    float water_pdf;  // water_pdf(wi, wo, params..., orientation)
    float phase;      // henyey_greenstein(g, cos_theta)
    float phase_cosine;  // sample_henyey_greenstein_cosine(g, u0)
    int model;           // builtin_surface_model
    float unused;
};

#ifdef __cplusplus
}  // namespace orvik::vulkan::twins
#endif

#endif
