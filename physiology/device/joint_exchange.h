// The longwave a joint thermo-physiology element exchanges with the scene:
// the grey body its two sides publish as a source, and the irradiance its
// faces absorb, averaged over what stands for it (a primitive, the terrain
// primitives by area, a Turbid owner's samples by leaf area). Every joint
// solve calls these per element; nothing throws.
#pragma once

#include <math.h>
#include <stdint.h>

#include "core/device/constants.h"
#include "core/device/host_device.h"

namespace orvik::physiology {

// (1 - f) T_shaded^4 + f T_sunlit^4 in double precision: what an element
// of sunlit fraction f radiates, per unit emissivity and sigma.
ORVIK_HD inline double joint_fourth_power_mean(float sunlit_fraction, float t_sunlit, float t_shaded) {
    const double f = sunlit_fraction;
    const double ts = t_sunlit;
    const double tsh = t_shaded;
    return (1.0 - f) * tsh * tsh * tsh * tsh + f * ts * ts * ts * ts;
}

// The temperature (K) of the grey body that radiates a fourth-power mean.
ORVIK_HD inline float joint_grey_body_temperature(double fourth_power_mean) {
    return static_cast<float>(pow(fourth_power_mean, 0.25));
}

// The longwave radiance (W m-2 sr-1) of a grey body of that mean.
ORVIK_HD inline float joint_longwave_radiance(float emissivity, double fourth_power_mean) {
    return static_cast<float>(fourth_power_mean * (emissivity * kStefanBoltzmann) * kInvPiF);
}

// What the faces absorb of the top and bottom irradiance: the bottom face
// only on a two-sided element, so a one-sided element never reads it.
ORVIK_HD inline double joint_faces(float sidedness, float top, float bottom) {
    return sidedness > 1.0f ? double(top) + double(bottom) : double(top);
}

// The weighted mean of emissivity x faces over entries, in double
// precision; 0 while the weights sum to nothing positive.
struct JointLongwaveMean {
    float emissivity = 0.0f;
    float sidedness = 0.0f;
    double absorbed = 0.0;
    double weight = 0.0;

    ORVIK_HD void add(double w, float top, float bottom) {
        absorbed += w * emissivity * joint_faces(sidedness, top, bottom);
        weight += w;
    }
    ORVIK_HD float value() const { return weight > 0.0 ? static_cast<float>(absorbed / weight) : 0.0f; }
};

}  // namespace orvik::physiology
