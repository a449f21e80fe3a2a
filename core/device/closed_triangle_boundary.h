// The world-space closed boundary of one Turbid owner in the form the
// candidate generators read on the host and on devices, and the inside test
// every accepted candidate passes. The layout is uploaded unchanged.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "core/device/host_device.h"
#include "core/device/vec3.h"

namespace orvik::turbid {

// w is always 0; it pads a vertex to one 16-byte device load.
struct ClosedBoundaryVertex {
    float x;
    float y;
    float z;
    float w;
};

// Vertices in the triangle's index order.
struct ClosedBoundaryTriangle {
    ClosedBoundaryVertex v[3];
};

static_assert(sizeof(ClosedBoundaryVertex) == 16);
static_assert(offsetof(ClosedBoundaryVertex, x) == 0);
static_assert(offsetof(ClosedBoundaryVertex, y) == 4);
static_assert(offsetof(ClosedBoundaryVertex, z) == 8);
static_assert(offsetof(ClosedBoundaryVertex, w) == 12);
static_assert(sizeof(ClosedBoundaryTriangle) == 48);
static_assert(std::is_trivially_copyable_v<ClosedBoundaryTriangle>);

ORVIK_HD inline Vec3f boundary_position(const ClosedBoundaryVertex& v) { return make_vec3(v.x, v.y, v.z); }

// Signed solid angle of the triangle (a, b, c) seen from the origin:
// positive when the origin lies behind a triangle whose right-hand normal
// points away from it. Over a closed surface the sum is 4 pi times the
// winding number, so |sum| > 6 means "inside" with margin either way.
ORVIK_HD inline float triangle_solid_angle(Vec3f a, Vec3f b, Vec3f c) {
    const float la = length(a);
    const float lb = length(b);
    const float lc = length(c);
    const float denominator = la * lb * lc + dot(a, b) * lc + dot(a, c) * lb + dot(b, c) * la;
    return 2.0f * std::atan2(dot(a, cross(b, c)), denominator);
}

// True when p lies on the triangle within 1e-6 of its plane and of its
// edges (barycentric), so that surface points count as inside whatever the
// rounding of the solid-angle sum.
ORVIK_HD inline bool on_boundary_triangle(Vec3f p, Vec3f v0, Vec3f v1, Vec3f v2) {
    const Vec3f e1 = v1 - v0;
    const Vec3f e2 = v2 - v0;
    const Vec3f n = cross(e1, e2);
    const float area2 = dot(n, n);
    if (!(area2 > 1e-20f)) return false;
    const Vec3f d = p - v0;
    const float height = dot(n, d);
    if (!(height * height <= 1e-12f * area2)) return false;
    const float e11 = dot(e1, e1);
    const float e22 = dot(e2, e2);
    const float e12 = dot(e1, e2);
    const float gram = e22 * e11 - e12 * e12;
    if (!(gram > 1e-20f)) return false;
    const float d1 = dot(d, e1);
    const float d2 = dot(d, e2);
    const float u = (d1 * e22 - d2 * e12) / gram;
    const float v = (d2 * e11 - d1 * e12) / gram;
    return u >= -1e-6f && v >= -1e-6f && u + v <= 1.000001f;
}

// Inside test over count triangles: points on the surface are inside;
// otherwise closed_orientation times the solid-angle sum must exceed 6.
// Reads only its arguments, so any number of threads may call it at once.
ORVIK_HD inline bool closed_boundary_contains(const ClosedBoundaryTriangle* triangles, std::uint64_t count, Vec3f p,
                                              int closed_orientation) {
    float sum = 0.0f;
    for (std::uint64_t k = 0; k < count; ++k) {
        const Vec3f v0 = boundary_position(triangles[k].v[0]);
        const Vec3f v1 = boundary_position(triangles[k].v[1]);
        const Vec3f v2 = boundary_position(triangles[k].v[2]);
        if (on_boundary_triangle(p, v0, v1, v2)) return true;
        sum += triangle_solid_angle(v0 - p, v1 - p, v2 - p);
    }
    return static_cast<float>(closed_orientation) * sum > 6.0f;
}

}  // namespace orvik::turbid
