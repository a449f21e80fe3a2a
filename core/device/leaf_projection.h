// Leaf inclination distributions and the leaf projection (G) function.
//
// The six distributions are de Wit's (1965): spherical, planophile,
// erectophile, plagiophile, extremophile and uniform, as densities of the leaf
// inclination t in [0, pi/2], azimuths uniform. G(v) is the mean projection of
// unit leaf area onto the plane normal to a view direction of zenith v (Ross,
// 1981): G(v) = integral over t of psi(v, t) f(t) dt, with psi the
// azimuth-averaged |cos| between view and leaf normal. Every G integrates
// against sin v to 1/2 over [0, pi/2], and the spherical G is 1/2 everywhere.
#pragma once

#include <cmath>
#include <cstdint>

#include "core/device/constants.h"
#include "core/device/host_device.h"
#include "core/device/optical_turbid_medium_record.h"

namespace orvik {

inline constexpr int32_t kLeafAngleTypeCount = 6;
// Midpoint steps over [0, pi/2] of the projection integral.
inline constexpr int32_t kProjectionIntegrationSteps = 4096;

// Returns the leaf inclination density f(t) in 1/rad of leaf angle type
// 0 to 5 at inclination t in radians; 0 for any other type.
ORVIK_HD inline double leaf_inclination_density(int32_t type, double t) {
    switch (type) {
        case 0: return std::sin(t);
        case 1: return kTwoOverPi * (1.0 + std::cos(2.0 * t));
        case 2: return kTwoOverPi * (1.0 - std::cos(2.0 * t));
        case 3: return kTwoOverPi * (1.0 - std::cos(4.0 * t));
        case 4: return kTwoOverPi * (1.0 + std::cos(4.0 * t));
        case 5: return kTwoOverPi;
        default: return 0.0;
    }
}

// Returns the azimuth-averaged projection |cos| (dimensionless, in [0, 1])
// between a view of zenith cosine mu and sine s and a leaf of inclination t
// radians: cos v cos t (1 + (2/pi)(tan phi - phi)) with cos phi = p / q.
ORVIK_HD inline double leaf_projection_psi(double mu, double s, double t) {
    const double p = std::cos(t) * mu;
    const double q = std::sin(t) * s;
    if (p >= q) {
        return p;
    }
    // p / q can exceed 1 by rounding only when p == q, handled above; the
    // clamps keep asin and sqrt in their domains all the same.
    const double ratio = p / q < 1.0 ? p / q : 1.0;
    const double root = q * q - p * p > 0.0 ? q * q - p * p : 0.0;
    return kTwoOverPi * (std::sqrt(root) + std::asin(ratio) * p);
}

// Returns G (dimensionless) of leaf angle type 0 to 5 at view zenith v
// radians, by the midpoint rule with kProjectionIntegrationSteps steps.
ORVIK_HD inline double leaf_projection_g(int32_t type, double view_zenith_rad) {
    const double mu = std::cos(view_zenith_rad);
    const double s = std::sin(view_zenith_rad);
    const double h = kHalfPi / kProjectionIntegrationSteps;
    double sum = 0.0;
    for (int32_t k = 0; k < kProjectionIntegrationSteps; ++k) {
        const double t = (k + 0.5) * h;
        sum += leaf_projection_psi(mu, s, t) * leaf_inclination_density(type, t);
    }
    return sum * h;
}

}  // namespace orvik
