// The broadband emission of a grey body.
#pragma once

#include "core/device/constants.h"
#include "core/device/host_device.h"

namespace orvik {

// Returns the radiance (W m^-2 sr^-1) of a grey body of the given emissivity
// at temperature_k: emissivity sigma T^4 / pi; 0 unless the temperature is positive.
ORVIK_HD inline float grey_body_radiance(float emissivity, float temperature_k) {
    if (!(temperature_k > 0.0f)) return 0.0f;
    const float t2 = temperature_k * temperature_k;
    return emissivity * kStefanBoltzmann * t2 * t2 * kInvPiF;
}

}  // namespace orvik
