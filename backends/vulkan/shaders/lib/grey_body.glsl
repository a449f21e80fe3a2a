// The broadband emission of a grey body, the twin of
// core/shading/grey_body.h.
#ifndef ORVIK_LIB_GREY_BODY_GLSL
#define ORVIK_LIB_GREY_BODY_GLSL

#include "lib/constants.glsl"

// Emissivity sigma T^4 / pi (W m^-2 sr^-1); 0 unless the temperature is positive.
float grey_body_radiance(float emissivity, float temperature_k) {
    if (!(temperature_k > 0.0)) return 0.0;
    float t2 = temperature_k * temperature_k;
    return emissivity * kStefanBoltzmann * t2 * t2 * kInvPiF;
}

#endif
