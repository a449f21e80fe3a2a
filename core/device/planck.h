// Planck's law for black-body spectral radiance, per nanometre of wavelength,
// in two forms: planck_radiance, the CPU kernels', evaluated in double
// precision (the single-precision form loses up to 1e-5 relative in the
// exponential) and returned in single precision, 0 past x = c2 / (lambda T)
// = 500 (below 1e-200 of the peak, and e^x stays finite); and
// planck_spectral_radiance_nm, the single-precision form with its own
// rounded constants that the homogeneous-medium spectra, the CUDA kernels and
// the Vulkan shaders (lib/planck.glsl) evaluate.
#pragma once

#include <math.h>

#include "core/device/host_device.h"

namespace orvik {

// Second radiation constant h c / k in m K, and the first radiation constant
// 2 h c^2 in W m^2 sr^-1.
inline constexpr double kPlanckC2MetreKelvin = 0.014387768775039337;
inline constexpr double kPlanckC1WattMetre2 = 1.1910429723971884e-16;
inline constexpr double kPlanckExponentCutoff = 500.0;

// Returns B(lambda, T) in W m-2 sr-1 nm-1 for a wavelength in nm and a
// temperature in kelvin, in double precision; 0 when either is not above 0
// or when x = c2 / (lambda T) exceeds 500.
ORVIK_HD inline double planck_radiance_f64(double wavelength_nm, double temperature_k) {
    if (!(wavelength_nm > 0.0) || !(temperature_k > 0.0)) return 0.0;
    const double lm = wavelength_nm * 1e-9;
    const double x = kPlanckC2MetreKelvin / (temperature_k * lm);
    if (!(x <= kPlanckExponentCutoff)) return 0.0;
    const double lm2 = lm * lm;
    // expm1 is e^x - 1 without the cancellation at small x (long wavelengths).
    return kPlanckC1WattMetre2 / (expm1(x) * (lm2 * lm2 * lm)) * 1e-9;
}

// The TurbidField sources' form, with its own constants and cut: 0 when
// either argument is not above 0 or x = c2 / (lambda T) exceeds 700.
ORVIK_HD inline double turbid_planck_radiance_f64(double wavelength_nm, double temperature_k) {
    const double lambda = wavelength_nm * 1e-9;
    if (!(lambda > 0.0) || !(temperature_k > 0.0)) return 0.0;
    const double x = 1.9864458571489286e-25 / (lambda * 1.380649e-23 * temperature_k);
    if (x > 700.0) return 0.0;
    return 1.1910429723971884e-16 / (expm1(x) * pow(lambda, 5.0)) * 1e-9;
}

// planck_radiance_f64 rounded to single precision (+inf where it exceeds
// the float range).
ORVIK_HD inline float planck_radiance(float wavelength_nm, float temperature_k) {
    return static_cast<float>(planck_radiance_f64(wavelength_nm, temperature_k));
}

// First radiation constant 2 h c^2 in W m-2 sr-1 nm^4 (= 1.191044e20), as its
// natural logarithm.
inline constexpr float kPlanckLnC1WattNm4 = 46.226532f;
// Second radiation constant h c / k in nm K.
inline constexpr float kPlanckC2NmKelvin = 14387769.0f;

// The single-precision form: 0 when either argument is not above 0. For
// small y = c2 / (lambda T) the Bose factor 1 / (e^y - 1) is taken as
// exp(-ln(expm1(y))); above y = 20 the -1 is below single-precision
// resolution and y itself is used. A result single precision cannot hold
// comes back as +inf.
ORVIK_HD inline float planck_spectral_radiance_nm(float wavelength_nm, float temperature_k) {
    if (!(wavelength_nm > 0.0f) || !(temperature_k > 0.0f)) {
        return 0.0f;
    }
    float y = kPlanckC2NmKelvin / (wavelength_nm * temperature_k);
    if (y <= 20.0f) {
        y = logf(expm1f(y));
    }
    return expf(kPlanckLnC1WattNm4 - 5.0f * logf(wavelength_nm) - y);
}

}  // namespace orvik
