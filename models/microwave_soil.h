// Microwave soil model: effective temperature, passive emission of a rough
// soil (an h-Q-N roughness model over Fresnel reflectivities), smooth-surface
// reflectivity and an empirical active backscatter model (Oh-type ratios of
// co- and cross-polarised returns).
//
// The soil is described by a 12-value vector (slot: meaning):
//   0 sand mass fraction, 1 clay mass fraction, 2 volumetric moisture,
//   3 roughness height h, 4 roughness exponent NV, 5 roughness exponent NH,
//   6 polarisation mixing Q, 7 surface temperature (K), 8 deep temperature (K),
//   9 dielectric model code, 10 RMS surface height (m), 11 unused.
// Rows are single precision; they report no failure of their own: callers
// first check that soil_evaluation_permittivity is finite
// (is_finite_permittivity), since the rows' clamps would hide a NaN.
#pragma once

#include "core/device/constants.h"
#include "core/device/host_device.h"
#include "models/soil_dielectric.h"

#include <math.h>

namespace orvik::surface {

inline constexpr int soil_parameter_count = 12;

// Returns the free-space wavenumber in rad/m (speed of light 2.998e8 m/s).
ORVIK_HD inline float microwave_wavenumber_per_m(float frequency_hz) { return frequency_hz * kTwoPiF / 2.998e8f; }

// Returns the moisture-weighted soil temperature in K: wet soil radiates at
// the surface temperature, dry soil nearer the deep one. Every caller passes
// reference moisture 0.3 and exponent 0.3.
ORVIK_HD inline float effective_soil_temperature(float surface_k, float deep_k, float moisture,
                                                 float reference_moisture, float exponent) {
    const float ratio = fminf(moisture / fmaxf(reference_moisture, 1e-6f), 10.0f);
    return deep_k + (surface_k - deep_k) * fminf(powf(ratio, exponent), 1.0f);
}

// Returns the effective temperature (K) of a soil vector.
ORVIK_HD inline float soil_effective_temperature(const float* soil) {
    return effective_soil_temperature(soil[7], soil[8], soil[2], 0.3f, 0.3f);
}

// Returns the soil vector's permittivity under its model code, with the
// tabulated model allowed or not, evaluated at temperature_k.
ORVIK_HD inline Permittivity soil_vector_permittivity(const float* soil, float frequency_hz, bool allow_tabulated,
                                                      float temperature_k) {
    return soil_permittivity(soil_model_from_code(soil[9], allow_tabulated), frequency_hz, soil[0], soil[1], soil[2],
                             temperature_k);
}

// Which permittivity each soil evaluation uses.
enum class SoilEvaluation { passive, active, reflectivity, reflectivity_tabulated, trunk_ground };

// Returns the permittivity that an evaluation reads for a soil vector: the
// passive and active rows at the effective temperature (the active one with
// the tabulated model allowed), the reflectivity and trunk-ground rows at the
// surface temperature.
ORVIK_HD inline Permittivity soil_evaluation_permittivity(const float* soil, float frequency_hz,
                                                          SoilEvaluation evaluation) {
    switch (evaluation) {
        case SoilEvaluation::passive:
            return soil_vector_permittivity(soil, frequency_hz, false, soil_effective_temperature(soil));
        case SoilEvaluation::active:
            return soil_vector_permittivity(soil, frequency_hz, true, soil_effective_temperature(soil));
        case SoilEvaluation::reflectivity: return soil_vector_permittivity(soil, frequency_hz, false, soil[7]);
        case SoilEvaluation::reflectivity_tabulated:
        case SoilEvaluation::trunk_ground: break;
    }
    return soil_vector_permittivity(soil, frequency_hz, true, soil[7]);
}

// Returns the evaluated incidence cosine: |cosine|, at least 0.001 (a NaN
// cosine becomes 0.001).
ORVIK_HD inline float soil_incidence_cosine(float cosine) { return fmaxf(fabsf(cosine), 0.001f); }

// Returns clamp(v, 0, 1) with NaN-ignoring min and max.
ORVIK_HD inline float clamp_unit(float v) { return fminf(fmaxf(v, 0.0f), 1.0f); }

// Emission row: brightness temperatures (K) and reflectivities,
// horizontal then vertical.
struct MicrowaveEmission {
    float brightness_h_k = 0.0f;
    float brightness_v_k = 0.0f;
    float reflectivity_h = 0.0f;
    float reflectivity_v = 0.0f;
};

// Returns the passive row of a soil vector at one incidence cosine.
ORVIK_HD inline MicrowaveEmission soil_emission(const float* soil, float frequency_hz, float cosine) {
    const float u = soil_incidence_cosine(cosine);
    const float te = soil_effective_temperature(soil);
    const Permittivity e = soil_evaluation_permittivity(soil, frequency_hz, SoilEvaluation::passive);
    const FresnelReflectivities r = fresnel_reflectivities(u, fresnel_argument(e));
    // Roughness exponents are applied at a cosine of at least 0.01.
    const float v = fmaxf(u, 0.01f);
    const float h = soil[3];
    const float q = soil[6];
    const float rh = clamp_unit(expf(-h * powf(v, soil[5])) * ((1.0f - q) * r.h + q * r.v));
    const float rv = clamp_unit(expf(-h * powf(v, soil[4])) * ((1.0f - q) * r.v + q * r.h));
    return {(1.0f - rh) * te, (1.0f - rv) * te, rh, rv};
}

// Backscatter coefficients (linear units), scattered then incident
// polarisation.
struct SoilBackscatter {
    float hh = 0.0f;
    float hv = 0.0f;
    float vh = 0.0f;
    float vv = 0.0f;
};

// Returns the four backscatter coefficients (linear, per unit area) of a soil
// vector at one incidence cosine.
ORVIK_HD inline SoilBackscatter soil_backscatter(const float* soil, float frequency_hz, float cosine) {
    const float u = soil_incidence_cosine(cosine);
    const float angle = acosf(u);
    const Permittivity e = soil_evaluation_permittivity(soil, frequency_hz, SoilEvaluation::active);
    const FresnelReflectivities r = fresnel_reflectivities(u, fresnel_argument(e));
    const FresnelReflectivities r0 = fresnel_reflectivities(1.0f, fresnel_argument(e));
    // Floor: the ratio exponent below divides by the nadir reflectivity.
    const float g0 = fmaxf(0.001f, (r0.v + r0.h) * 0.5f);
    // The empirical fit holds for 0.1 <= ks <= 6.
    const float ks = fmaxf(0.1f, fminf(6.0f, microwave_wavenumber_per_m(frequency_hz) * soil[10]));
    const float e_ks = expf(-ks);
    const float sp = fmaxf(0.05f, fminf(0.99f, 1.0f - powf(2.0f * angle / kPiF, 1.0f / (3.0f * g0)) * e_ks));
    const float p = sp * sp;
    const float q = fmaxf(0.0f, fminf(0.5f, 0.23f * sqrtf(g0) * (1.0f - e_ks)));
    const float g = 0.7f * (1.0f - expf(-0.65f * powf(ks, 1.8f)));
    const float u2 = u * u;
    const float vv = fmaxf(0.0f, g * (u2 * u2) / sqrtf(p) * (r.v + r.h));
    return {p * vv, q * vv, q * vv, vv};
}

// Returns the smooth-surface reflectivities (rH, rV) of a soil vector at one
// incidence cosine, with the tabulated model allowed or not.
ORVIK_HD inline FresnelReflectivities soil_reflectivity(const float* soil, float frequency_hz, float cosine,
                                                        bool allow_tabulated) {
    const Permittivity e = soil_evaluation_permittivity(
        soil, frequency_hz, allow_tabulated ? SoilEvaluation::reflectivity_tabulated : SoilEvaluation::reflectivity);
    return fresnel_reflectivities(soil_incidence_cosine(cosine), fresnel_argument(e));
}

}  // namespace orvik::surface
