// Orthonormal shading frames, cosine-weighted hemisphere sampling and the
// small spherical-trigonometry helpers that the material, emission and medium
// functions share.
#pragma once

#include <cmath>

#include "core/device/constants.h"
#include "core/device/host_device.h"
#include "core/device/vec3.h"

namespace orvik {

// A local direction (x, y, z) maps to x tangent + y bitangent + z normal.
struct ShadingFrame {
    Vec3f tangent;
    Vec3f bitangent;
    Vec3f normal;

    // Returns the world direction of local direction v.
    ORVIK_HD Vec3f to_world(Vec3f v) const { return tangent * v.x + bitangent * v.y + normal * v.z; }
    // Returns the local direction of world direction v.
    ORVIK_HD Vec3f to_local(Vec3f v) const { return Vec3f{dot(tangent, v), dot(bitangent, v), dot(normal, v)}; }
};

// Returns a right-handed orthonormal frame around the unit normal n; the
// bitangent is built from the larger of |n.x| and |n.y| so its divisor stays
// away from zero.
ORVIK_HD inline ShadingFrame make_frame(Vec3f n) {
    ShadingFrame frame;
    if (std::fabs(n.x) > std::fabs(n.y)) {
        frame.bitangent = Vec3f{n.z, 0.0f, -n.x} / std::sqrt(n.x * n.x + n.z * n.z);
    } else {
        frame.bitangent = Vec3f{0.0f, n.z, -n.y} / std::sqrt(n.y * n.y + n.z * n.z);
    }
    frame.tangent = cross(frame.bitangent, n);
    frame.normal = n;
    return frame;
}

// Returns a local direction on the +z hemisphere with density cos(theta) / pi
// per steradian, for uniforms u1 (radius squared) and u2 (azimuth).
ORVIK_HD inline Vec3f sample_cosine_hemisphere(float u1, float u2) {
    const float r = std::sqrt(u1);
    const float phi = kTwoPiF * u2;
    const float x = r * std::cos(phi);
    const float y = r * std::sin(phi);
    const float z2 = 1.0f - x * x - y * y;
    return Vec3f{x, y, std::sqrt(z2 > 0.0f ? z2 : 0.0f)};
}

// Returns sin(theta) for cos(theta) = c.
ORVIK_HD inline float sin_theta_from_cos(float c) {
    const float s2 = 1.0f - c * c;
    return std::sqrt(s2 > 0.0f ? s2 : 0.0f);
}

// Returns tan(theta) for cos(theta) = c; 0 when |c| < 1e-6 (grazing), where
// the tangent would overflow.
ORVIK_HD inline float tan_theta_from_cos(float c) {
    if (std::fabs(c) < 1e-6f) {
        return 0.0f;
    }
    return sin_theta_from_cos(c) / c;
}

// Returns sin(phi) of the unit local vector v; 0 along the pole.
ORVIK_HD inline float sin_phi(Vec3f v) {
    const float s = sin_theta_from_cos(v.z);
    return s < 1e-6f ? 0.0f : v.y / s;
}

// Returns cos(phi) of the unit local vector v; 1 along the pole.
ORVIK_HD inline float cos_phi(Vec3f v) {
    const float s = sin_theta_from_cos(v.z);
    return s < 1e-6f ? 1.0f : v.x / s;
}

}  // namespace orvik
