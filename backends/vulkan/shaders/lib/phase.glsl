// The Henyey-Greenstein phase function, the twin of
// core/shading/phase.h (its float instances).
#ifndef ORVIK_LIB_PHASE_GLSL
#define ORVIK_LIB_PHASE_GLSL

#include "lib/constants.glsl"
#include "lib/frame.glsl"
#include "lib/vec3.glsl"

// Keeps |g| = 1 finite.
const float kPhaseDenominatorFloor = 1e-20;

// The phase function (1/sr) of asymmetry g for the cosine of the scattering angle.
float henyey_greenstein(float g, float cos_theta) {
    float d = 1.0 + g * g - 2.0 * g * cos_theta;
    float q = d > kPhaseDenominatorFloor ? d : kPhaseDenominatorFloor;
    return (1.0 - g * g) / (sqrt(q) * q * kFourPiF);
}

float henyey_greenstein_pdf(float g, float cos_theta) { return henyey_greenstein(g, cos_theta); }

// The scattering cosine for uniform u; the rational form stays exact at g = 0.
float sample_henyey_greenstein_cosine(float g, float u) {
    float xi = u < 0.0 ? 0.0 : (u > 1.0 ? 1.0 : u);
    float s = 2.0 * xi - 1.0;
    float mu = ((((s * s - 1.0) * g + 2.0 * s) * g + (s * s + 3.0)) * g + 2.0 * s) /
               (2.0 * (1.0 + g * s) * (1.0 + g * s));
    return mu < -1.0 ? -1.0 : (mu > 1.0 ? 1.0 : mu);
}

// The unit direction after scattering a ray travelling along unit d.
vec3 sample_henyey_greenstein(vec3 d, float g, float u_cos, float u_phi) {
    float mu = sample_henyey_greenstein_cosine(g, u_cos);
    float phi = kTwoPiF * u_phi;
    float sin2 = 1.0 - mu * mu;
    float sin_theta = sqrt(sin2 > 0.0 ? sin2 : 0.0);
    vec3 local = vec3(cos(phi) * sin_theta, sin(phi) * sin_theta, mu);
    return vec3_normalize(to_world(make_frame(d), local));
}

#endif
