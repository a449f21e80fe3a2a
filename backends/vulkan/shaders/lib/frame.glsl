// Shading frames and cosine-weighted hemisphere sampling, the twin of
// core/shading/frame.h.
#ifndef ORVIK_LIB_FRAME_GLSL
#define ORVIK_LIB_FRAME_GLSL

#include "lib/constants.glsl"

// A local direction (x, y, z) maps to x tangent + y bitangent + z normal.
struct ShadingFrame {
    vec3 tangent;
    vec3 bitangent;
    vec3 normal;
};

vec3 to_world(ShadingFrame frame, vec3 v) { return frame.tangent * v.x + frame.bitangent * v.y + frame.normal * v.z; }

vec3 to_local(ShadingFrame frame, vec3 v) {
    return vec3(dot(frame.tangent, v), dot(frame.bitangent, v), dot(frame.normal, v));
}

// A right-handed orthonormal frame around the unit normal n.
ShadingFrame make_frame(vec3 n) {
    ShadingFrame frame;
    if (abs(n.x) > abs(n.y)) {
        frame.bitangent = vec3(n.z, 0.0, -n.x) / sqrt(n.x * n.x + n.z * n.z);
    } else {
        frame.bitangent = vec3(0.0, n.z, -n.y) / sqrt(n.y * n.y + n.z * n.z);
    }
    frame.tangent = cross(frame.bitangent, n);
    frame.normal = n;
    return frame;
}

// A local direction on the +z hemisphere with density cos(theta) / pi, for
// uniforms u1 (radius squared) and u2 (azimuth).
vec3 sample_cosine_hemisphere(float u1, float u2) {
    float r = sqrt(u1);
    float phi = kTwoPiF * u2;
    float x = r * cos(phi);
    float y = r * sin(phi);
    float z2 = 1.0 - x * x - y * y;
    return vec3(x, y, sqrt(z2 > 0.0 ? z2 : 0.0));
}

float sin_theta_from_cos(float c) {
    float s2 = 1.0 - c * c;
    return sqrt(s2 > 0.0 ? s2 : 0.0);
}

// 0 when |c| < 1e-6 (grazing), where the tangent would overflow.
float tan_theta_from_cos(float c) {
    if (abs(c) < 1e-6) return 0.0;
    return sin_theta_from_cos(c) / c;
}

// sin(phi) of the unit local vector v; 0 along the pole.
float sin_phi(vec3 v) {
    float s = sin_theta_from_cos(v.z);
    return s < 1e-6 ? 0.0 : v.y / s;
}

// cos(phi) of the unit local vector v; 1 along the pole.
float cos_phi(vec3 v) {
    float s = sin_theta_from_cos(v.z);
    return s < 1e-6 ? 1.0 : v.x / s;
}

#endif
