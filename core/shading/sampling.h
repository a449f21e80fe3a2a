// Samplers of the transport kernels with their densities: cosine-weighted
// directions about a normal and uniform points on a triangle. The hemisphere
// itself is drawn by sample_cosine_hemisphere (frame.h).
#pragma once

#include <cmath>

#include "core/shading/frame.h"
#include "core/shading/pcg32.h"
#include "core/device/constants.h"
#include "core/device/host_device.h"
#include "core/device/vec3.h"

namespace orvik {

// Returns the world direction cosine-distributed about the unit normal n,
// for uniforms u_radius (radius squared) and u_phi (azimuth).
ORVIK_HD inline Vec3f sample_cosine_direction(Vec3f n, float u_radius, float u_phi) {
    return make_frame(n).to_world(sample_cosine_hemisphere(u_radius, u_phi));
}

// Returns the density (1/sr) of a cosine-weighted direction at cos_theta
// from its normal; 0 below the horizon.
ORVIK_HD inline float cosine_hemisphere_pdf(float cos_theta) { return (cos_theta > 0.0f ? cos_theta : 0.0f) * kInvPiF; }

// Returns sample_cosine_direction from the stream's next two draws, the
// azimuth first.
ORVIK_HD inline Vec3f draw_cosine_direction(Vec3f n, Pcg32& rng) {
    const float u_phi = rng.next_float();
    const float u_radius = rng.next_float();
    return sample_cosine_direction(n, u_radius, u_phi);
}

// Returns draw_cosine_direction about the normal that `frame` was made of
// (make_frame): a caller drawing many directions about one normal makes its
// frame once.
ORVIK_HD inline Vec3f draw_cosine_direction(const ShadingFrame& frame, Pcg32& rng) {
    const float u_phi = rng.next_float();
    const float u_radius = rng.next_float();
    return frame.to_world(sample_cosine_hemisphere(u_radius, u_phi));
}

// Barycentric weights of vertices 1 and 2 of a point on a triangle; vertex 0
// weighs 1 - a - b.
struct TrianglePoint {
    float a = 0.0f;
    float b = 0.0f;
};

// Returns a point uniformly distributed over a triangle for uniforms u1 and
// u2: the unit square folded along its diagonal.
ORVIK_HD inline TrianglePoint sample_triangle(float u1, float u2) {
    if (u1 + u2 > 1.0f) {
        return TrianglePoint{1.0f - u1, 1.0f - u2};
    }
    return TrianglePoint{u1, u2};
}

// Returns the density (1/m^2) of sample_triangle over a triangle of the given area.
ORVIK_HD inline float triangle_pdf(float area) { return area > 0.0f ? 1.0f / area : 0.0f; }

// Returns the position of barycentric point p on triangle (v0, v1, v2).
ORVIK_HD inline Vec3f triangle_position(Vec3f v0, Vec3f v1, Vec3f v2, TrianglePoint p) {
    return v0 * (1.0f - p.a - p.b) + v1 * p.a + v2 * p.b;
}

}  // namespace orvik
