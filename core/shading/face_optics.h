// The reflectance and transmittance a face takes from the caller's optics.
#pragma once

#include "core/device/host_device.h"

namespace orvik {

// Face optics of one primitive in one band: reflectance and transmittance of
// the side the light arrives on (dimensionless).
struct FaceOptics {
    float reflectance = 0.0f;
    float transmittance = 0.0f;
};

// R clamped to [0, 1], then T to [0, 1 - R], so that no face absorbs less
// than nothing; a NaN passes through unchanged.
ORVIK_HD inline FaceOptics clamped_face_optics(float reflectance, float transmittance) {
    const float r = reflectance < 0.0f ? 0.0f : (1.0f < reflectance ? 1.0f : reflectance);
    const float ceiling = 1.0f - r;
    const float t = transmittance < 0.0f ? 0.0f : (ceiling < transmittance ? ceiling : transmittance);
    return FaceOptics{r, t};
}

}  // namespace orvik
