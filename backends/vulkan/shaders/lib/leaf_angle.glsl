// Leaf normals drawn from the leaf angle distribution of a vegetation
// medium, the twin of core/shading/leaf_angle.h: the same numbers
// drawn in the same order. Reads the medium table `optical_media` (see
// lib/free_path.glsl).
#ifndef ORVIK_LIB_LEAF_ANGLE_GLSL
#define ORVIK_LIB_LEAF_ANGLE_GLSL

#include "lib/constants.glsl"
#include "lib/inverse_trig.glsl"
#include "lib/pcg32.glsl"

const int kLeafSamplingMaxTries = 64;

struct LeafNormalSample {
    vec3 normal;  // as drawn, upper hemisphere
    vec3 facing;  // turned against the ray
    bool flipped;
};

// A unit normal whose inclination follows leaf angle type `type` (0 to 5)
// and whose azimuth is uniform.
vec3 sample_leaf_normal(int type, inout Pcg32 rng) {
    float theta = 0.0;
    if (type == 0) {
        theta = precise_acos(next_float(rng));
    } else if (type == 5) {
        theta = next_float(rng) * kHalfPiF;
    } else {
        float k = (type == 3 || type == 4) ? 4.0 : 2.0;
        float sign_ = (type == 1 || type == 4) ? 1.0 : -1.0;
        for (int attempt = 0; attempt < kLeafSamplingMaxTries; ++attempt) {
            float ua = next_float(rng);
            float ub = next_float(rng);
            float candidate = ua * kHalfPiF;
            if (ub <= 0.5 * (1.0 + sign_ * cos(k * candidate))) {
                theta = candidate;
                break;
            }
        }
    }
    float phi = kTwoPiF * next_float(rng);
    float sin_theta = sin(theta);
    return vec3(cos(phi) * sin_theta, sin(phi) * sin_theta, cos(theta));
}

// A leaf normal of the medium's distribution weighted by |d . n|, turned to
// face against the ray; (0, 0, 1) after 64 rejections.
LeafNormalSample sample_projected_leaf_normal(int medium, vec3 d, inout Pcg32 rng) {
    int type = optical_media[medium].leaf_angle_type;
    vec3 normal = vec3(0.0, 0.0, 1.0);
    for (int attempt = 0; attempt < kLeafSamplingMaxTries; ++attempt) {
        vec3 candidate = sample_leaf_normal(type, rng);
        float u = next_float(rng);
        if (abs(dot(d, candidate)) >= u) {
            normal = candidate;
            break;
        }
    }
    bool flipped = dot(d, normal) > 0.0;
    return LeafNormalSample(normal, flipped ? -normal : normal, flipped);
}

#endif
