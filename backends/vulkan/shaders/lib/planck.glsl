// Planck's law per nanometre, the twin of core/device/planck.h.
#ifndef ORVIK_LIB_PLANCK_GLSL
#define ORVIK_LIB_PLANCK_GLSL

const float kPlanckLnC1WattNm4 = 46.226532;
const float kPlanckC2NmKelvin = 14387769.0;

// e^y - 1 without the cancellation of exp(y) - 1 for small |y| (GLSL has no
// expm1): a Taylor polynomial below 1/4, where it converges within a float
// ulp, the plain difference above.
float expm1(float y) {
    if (abs(y) < 0.25) {
        return y * (1.0 + y * (1.0 / 2.0 + y * (1.0 / 6.0 + y * (1.0 / 24.0 + y * (1.0 / 120.0 +
               y * (1.0 / 720.0 + y * (1.0 / 5040.0 + y * (1.0 / 40320.0))))))));
    }
    return exp(y) - 1.0;
}

// Black-body spectral radiance in W m-2 sr-1 nm-1; 0 when either argument is
// not above 0.
float planck_spectral_radiance_nm(float wavelength_nm, float temperature_k) {
    if (!(wavelength_nm > 0.0) || !(temperature_k > 0.0)) return 0.0;
    float y = kPlanckC2NmKelvin / (wavelength_nm * temperature_k);
    if (y <= 20.0) y = log(expm1(y));
    return exp(kPlanckLnC1WattNm4 - 5.0 * log(wavelength_nm) - y);
}

#endif
