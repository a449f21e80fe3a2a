// A three-component single-precision vector for the shared host/device
// numerics. Kept to a plain aggregate so records holding it stay trivially
// copyable and can be uploaded to devices unchanged.
#pragma once

#include <cmath>

#include "core/device/host_device.h"

namespace orvik {

struct Vec3f {
    float x = 0.0f;
    float y = 0.0f;
    float z = 0.0f;
};

// Returns the vector (x, y, z).
ORVIK_HD inline Vec3f make_vec3(float x, float y, float z) { return Vec3f{x, y, z}; }
// Returns the vector stored in v[0..2].
ORVIK_HD inline Vec3f load_vec3(const float* v) { return Vec3f{v[0], v[1], v[2]}; }

// Component-wise arithmetic; each returns the resulting vector.
ORVIK_HD inline Vec3f operator+(Vec3f a, Vec3f b) { return Vec3f{a.x + b.x, a.y + b.y, a.z + b.z}; }
ORVIK_HD inline Vec3f operator-(Vec3f a, Vec3f b) { return Vec3f{a.x - b.x, a.y - b.y, a.z - b.z}; }
ORVIK_HD inline Vec3f operator-(Vec3f a) { return Vec3f{-a.x, -a.y, -a.z}; }
ORVIK_HD inline Vec3f operator*(Vec3f a, float s) { return Vec3f{a.x * s, a.y * s, a.z * s}; }
ORVIK_HD inline Vec3f operator*(float s, Vec3f a) { return Vec3f{a.x * s, a.y * s, a.z * s}; }
ORVIK_HD inline Vec3f operator/(Vec3f a, float s) { return Vec3f{a.x / s, a.y / s, a.z / s}; }

// Returns the dot product a . b.
ORVIK_HD inline float dot(Vec3f a, Vec3f b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
// Returns the cross product a x b.
ORVIK_HD inline Vec3f cross(Vec3f a, Vec3f b) {
    return Vec3f{a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}
// Returns |a|.
ORVIK_HD inline float length(Vec3f a) { return std::sqrt(dot(a, a)); }
// Returns a / |a|; a zero vector gives NaN components, which callers test
// through their validity checks.
ORVIK_HD inline Vec3f normalize(Vec3f a) { return a / std::sqrt(dot(a, a)); }
// Returns true when all three components are finite.
ORVIK_HD inline bool is_finite(Vec3f a) { return std::isfinite(a.x) && std::isfinite(a.y) && std::isfinite(a.z); }

}  // namespace orvik
