// Microwave trunk models: emission of a trunk's wood as a smooth dielectric
// half-space, and the trunk-ground double bounce (scattering off a finite
// dielectric cylinder toward the soil, then coherent reflection by the rough
// soil surface).
//
// The trunk is described by a 7-value vector (slot: meaning):
//   0 radius (m), 1 length (m), 2 moisture (halved inside the wood model),
//   3 temperature (K), 4..6 axis direction x, y, z (a unit vector).
#pragma once

#include "core/device/host_device.h"
#include "models/finite_cylinder.h"
#include "models/microwave_soil.h"
#include "models/microwave_wavefront.h"
#include "models/soil_dielectric.h"

#include <math.h>

namespace orvik::surface {

inline constexpr int trunk_parameter_count = 7;

// Returns the wood permittivity of a trunk vector at frequency_hz.
ORVIK_HD inline Permittivity trunk_vector_permittivity(const float* trunk, float frequency_hz) {
    return trunk_permittivity(frequency_hz, trunk[2], trunk[3], 0.5f);
}

// Returns the trunk's emission row at one incidence cosine: brightness
// temperatures (K) and smooth-surface reflectivities, horizontal then
// vertical. Radius, length and axis play no part.
ORVIK_HD inline MicrowaveEmission trunk_emission(const float* trunk, float frequency_hz, float cosine) {
    const float u = fmaxf(fabsf(cosine), 0.001f);
    const FresnelReflectivities r =
        fresnel_reflectivities(u, fresnel_argument(trunk_vector_permittivity(trunk, frequency_hz)));
    const float t = trunk[3];
    return {(1.0f - r.h) * t, (1.0f - r.v) * t, r.h, r.v};
}

// Returns the coherent reflection loss exp(-(2 k s cos)^2) of a soil with RMS
// height rms_m at incidence cosine `cosine` (dimensionless, 0..1].
ORVIK_HD inline float coherent_reflection_loss(float frequency_hz, float rms_m, float cosine) {
    const float a = 2.0f * microwave_wavenumber_per_m(frequency_hz) * rms_m * cosine;
    return expf(-(a * a));
}

// Horizontal and vertical double-bounce terms (dimensionless, per unit
// projected trunk area).
struct TrunkGroundDoubleBounce {
    float h = 0.0f;
    float v = 0.0f;
};

// Returns the trunk-ground double-bounce terms of one path: the wave
// propagating along to_trunk scatters off the trunk toward the ground along
// to_ground and is reflected by the ground of normal `normal`. `soil` is a
// soil vector whose code slot (9) is already truncated.
ORVIK_HD inline TrunkGroundDoubleBounce trunk_ground_double_bounce(const float* soil, const float* trunk,
                                                                   float frequency_hz, const float* to_trunk,
                                                                   const float* to_ground, const float* normal) {
    const float cg =
        fmaxf(fabsf(to_ground[0] * normal[0] + to_ground[1] * normal[1] + to_ground[2] * normal[2]), 0.001f);
    const float sg = sqrtf(fmaxf(0.0f, 1.0f - cg * cg));
    const Permittivity soil_e = soil_evaluation_permittivity(soil, frequency_hz, SoilEvaluation::trunk_ground);
    const FresnelReflectivities r = fresnel_reflectivities(cg, fresnel_argument(soil_e));
    const float loss = coherent_reflection_loss(frequency_hz, soil[10], cg);
    const Permittivity wood = trunk_vector_permittivity(trunk, frequency_hz);

    const float axis_polar = acosf(fminf(fmaxf(trunk[6], -1.0f), 1.0f));
    const float axis_azimuth = trunk_axis_azimuth(trunk[4], trunk[5], trunk[6]);
    const float t_polar = acosf(fminf(fmaxf(to_trunk[2], -1.0f), 1.0f));
    const float t_azimuth = atan2f(to_trunk[1], to_trunk[0]);
    const float g_polar = acosf(fminf(fmaxf(to_ground[2], -1.0f), 1.0f));
    const float g_azimuth = atan2f(to_ground[1], to_ground[0]);

    const float radius = trunk[0];
    const float length = trunk[1];
    const CylinderScatteringMatrix s = cylinder_scattering_matrix(t_polar, t_azimuth, g_polar, g_azimuth, axis_polar,
                                                                  axis_azimuth, frequency_hz, radius, length, wood);
    // Floor: a degenerate cylinder must not divide by zero.
    const float area = fmaxf(2.0f * radius * length * sg + 4.0f * radius * radius * cg, 1e-6f);
    const float scale = 25.132742f / area;  // 8 pi / A
    return {scale * (loss * r.h) * norm2(s.hh), scale * (loss * r.v) * norm2(s.vv)};
}

}  // namespace orvik::surface
