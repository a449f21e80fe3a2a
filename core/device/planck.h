// Planck's law for black-body spectral radiance, per nanometre of wavelength.
//
// Single precision throughout, so the CPU code and the CUDA kernels produce the
// same numbers. For small y = c2 / (lambda T) the Bose factor 1 / (e^y - 1) is
// taken as exp(-ln(expm1(y))) to keep its precision; above y = 20 the -1 is
// below single-precision resolution and y itself is used.
#pragma once

#include <math.h>

#include "core/device/host_device.h"

namespace orvik {

// First radiation constant 2 h c^2 in W m-2 sr-1 nm^4 (= 1.191044e20), as its
// natural logarithm.
inline constexpr float kPlanckLnC1WattNm4 = 46.226532f;
// Second radiation constant h c / k in nm K.
inline constexpr float kPlanckC2NmKelvin = 14387769.0f;

// Returns the black-body spectral radiance B(lambda, T) in W m-2 sr-1 nm-1 for
// a wavelength in nm and a temperature in kelvin. Returns 0 when either is not
// above 0 (no emission at 0 K). A result that single precision cannot hold
// (overflow, or lambda T itself beyond single precision) comes back as +inf;
// callers that need finite values check it.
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
