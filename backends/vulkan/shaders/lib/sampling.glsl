// Cosine-weighted directions about a normal with their density, and uniform
// points on a triangle: the twin of core/shading/sampling.h.
#ifndef ORVIK_LIB_SAMPLING_GLSL
#define ORVIK_LIB_SAMPLING_GLSL

#include "lib/constants.glsl"
#include "lib/frame.glsl"
#include "lib/pcg32.glsl"

// The world direction cosine-distributed about the unit normal n, for
// uniforms u_radius (radius squared) and u_phi (azimuth).
vec3 sample_cosine_direction(vec3 n, float u_radius, float u_phi) {
    return to_world(make_frame(n), sample_cosine_hemisphere(u_radius, u_phi));
}

// The density (1/sr) of a cosine-weighted direction at cos_theta from its
// normal; 0 below the horizon.
float cosine_hemisphere_pdf(float cos_theta) { return (cos_theta > 0.0 ? cos_theta : 0.0) * kInvPiF; }

// sample_cosine_direction from the stream's next two draws, the azimuth first.
vec3 draw_cosine_direction(vec3 n, inout Pcg32 rng) {
    float u_phi = next_float(rng);
    float u_radius = next_float(rng);
    return sample_cosine_direction(n, u_radius, u_phi);
}

// Barycentric weights of vertices 1 and 2; vertex 0 weighs 1 - a - b.
struct TrianglePoint {
    float a;
    float b;
};

// A point uniformly distributed over a triangle: the unit square folded
// along its diagonal.
TrianglePoint sample_triangle(float u1, float u2) {
    if (u1 + u2 > 1.0) return TrianglePoint(1.0 - u1, 1.0 - u2);
    return TrianglePoint(u1, u2);
}

// The density (1/m^2) of sample_triangle over a triangle of the given area.
float triangle_pdf(float area) { return area > 0.0 ? 1.0 / area : 0.0; }

// The position of barycentric point p on triangle (v0, v1, v2).
vec3 triangle_position(vec3 v0, vec3 v1, vec3 v2, TrianglePoint p) {
    return v0 * (1.0 - p.a - p.b) + v1 * p.a + v2 * p.b;
}

#endif
