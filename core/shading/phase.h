// The Henyey-Greenstein phase function of homogeneous media: its value per
// steradian, the sampling of a scattered direction and the density of that
// sampling (the phase function itself).
//
// The scalar functions are templates so that float and double callers keep
// their own precision.
#pragma once

#include <cmath>

#include "core/shading/frame.h"
#include "core/device/constants.h"
#include "core/device/host_device.h"
#include "core/device/vec3.h"

namespace orvik {

// Floor of the phase function's denominator: keeps |g| = 1 finite.
inline constexpr float kPhaseDenominatorFloor = 1e-20f;

// Returns the Henyey-Greenstein phase function (1/sr) of asymmetry g for the
// cosine of the scattering angle (between the travel directions before and
// after scattering).
template <class T>
ORVIK_HD inline T henyey_greenstein(T g, T cos_theta) {
    const T d = T(1) + g * g - T(2) * g * cos_theta;
    const T q = d > T(kPhaseDenominatorFloor) ? d : T(kPhaseDenominatorFloor);
    return (T(1) - g * g) / (std::sqrt(q) * q * T(kFourPiF));
}

// Returns the density (1/sr) of sample_henyey_greenstein: the phase function.
template <class T>
ORVIK_HD inline T henyey_greenstein_pdf(T g, T cos_theta) {
    return henyey_greenstein(g, cos_theta);
}

// Returns the cosine of the scattering angle for uniform u in [0, 1] by
// inverting the phase function's distribution; the rational form stays exact
// at g = 0 (where it is 2u - 1).
template <class T>
ORVIK_HD inline T sample_henyey_greenstein_cosine(T g, T u) {
    const T xi = u < T(0) ? T(0) : (u > T(1) ? T(1) : u);
    const T s = T(2) * xi - T(1);
    const T mu = ((((s * s - T(1)) * g + T(2) * s) * g + (s * s + T(3))) * g + T(2) * s) /
                 (T(2) * (T(1) + g * s) * (T(1) + g * s));
    return mu < T(-1) ? T(-1) : (mu > T(1) ? T(1) : mu);
}

// Returns the unit direction after scattering a ray travelling along unit d
// with asymmetry g: the cosine from u_cos, the azimuth 2 pi u_phi about d.
template <class T>
ORVIK_HD inline Vec3f sample_henyey_greenstein(Vec3f d, T g, T u_cos, float u_phi) {
    const T mu = sample_henyey_greenstein_cosine(g, u_cos);
    const float phi = kTwoPiF * u_phi;
    const T sin2 = T(1) - mu * mu;
    const float sin_theta = static_cast<float>(std::sqrt(sin2 > T(0) ? sin2 : T(0)));
    const Vec3f local{std::cos(phi) * sin_theta, std::sin(phi) * sin_theta, static_cast<float>(mu)};
    return normalize(make_frame(d).to_world(local));
}

}  // namespace orvik
