// Sampling of leaf normals from the leaf angle distributions of a vegetation
// medium (de Wit's six types, see core/device/leaf_projection.h).
//
// Spherical and uniform inclinations are inverted analytically; the four
// trigonometric types are drawn by rejection against the bound 4/pi of
// their density, with a cap on the tries so that every sample uses a bounded
// number of random numbers. The projected sampler weights the normal by the
// leaf area seen along the ray, |d . n|, again by rejection; its acceptance
// rate is G(d), at least 0.27 for every type.
#pragma once

#include <cmath>
#include <cstdint>

#include "core/shading/frame.h"
#include "core/shading/pcg32.h"
#include "core/device/constants.h"
#include "core/device/host_device.h"
#include "core/device/optical_turbid_medium.h"
#include "core/device/vec3.h"

namespace orvik {

// Rejection tries before a sampler gives up on its fallback.
inline constexpr int32_t kLeafSamplingMaxTries = 64;

struct LeafNormalSample {
    Vec3f normal;   // as drawn, upper hemisphere
    Vec3f facing;   // the normal turned against the ray
    uint8_t flipped = 0;
};

// Returns a unit leaf normal (upper hemisphere) whose inclination follows the
// density of leaf angle type `type` and whose azimuth is uniform. Draws one
// number for the inclination of types 0 and 5, two per try (at most 64 tries,
// then inclination 0) for the others, and one for the azimuth.
ORVIK_HD inline Vec3f sample_leaf_normal(int32_t type, Pcg32& rng) {
    float theta = 0.0f;
    if (type == 0) {
        theta = std::acos(rng.next_float());
    } else if (type == 5) {
        theta = rng.next_float() * kHalfPiF;
    } else {
        const float k = (type == 3 || type == 4) ? 4.0f : 2.0f;
        const float sign = (type == 1 || type == 4) ? 1.0f : -1.0f;
        for (int32_t attempt = 0; attempt < kLeafSamplingMaxTries; ++attempt) {
            const float ua = rng.next_float();
            const float ub = rng.next_float();
            const float candidate = ua * kHalfPiF;
            if (ub <= 0.5f * (1.0f + sign * std::cos(k * candidate))) {
                theta = candidate;
                break;
            }
        }
    }
    const float phi = kTwoPiF * rng.next_float();
    const float sin_theta = std::sin(theta);
    return Vec3f{std::cos(phi) * sin_theta, std::sin(phi) * sin_theta, std::cos(theta)};
}

// Returns a leaf normal of the medium's leaf angle distribution weighted by
// its projected area |d . n| along the ray direction d (unit), with the
// normal turned to face against the ray. Each try draws sample_leaf_normal's
// numbers and one more; after 64 rejections the normal is (0, 0, 1).
ORVIK_HD inline LeafNormalSample sample_projected_leaf_normal(const OpticalTurbidMediumRecord& medium, Vec3f d,
                                                              Pcg32& rng) {
    Vec3f normal{0.0f, 0.0f, 1.0f};
    for (int32_t attempt = 0; attempt < kLeafSamplingMaxTries; ++attempt) {
        const Vec3f candidate = sample_leaf_normal(medium.leaf_angle_type, rng);
        const float u = rng.next_float();
        if (std::fabs(dot(d, candidate)) >= u) {
            normal = candidate;
            break;
        }
    }
    LeafNormalSample sample;
    sample.normal = normal;
    sample.flipped = dot(d, normal) > 0.0f ? 1 : 0;
    sample.facing = sample.flipped ? -normal : normal;
    return sample;
}

}  // namespace orvik
