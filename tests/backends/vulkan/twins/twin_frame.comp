#version 460
#extension GL_GOOGLE_include_directive : require
#include "harness.glsl"
#include "lib/frame.glsl"

TWIN_TABLES(FrameCase, FrameResult)

void main() {
    int i = twin_case_index();
    if (i < 0) return;
    FrameCase c = cases[i];
    ShadingFrame frame = make_frame(c.normal.xyz);
    vec3 world = to_world(frame, c.local.xyz);
    results[i].tangent = vec4(frame.tangent, 0.0);
    results[i].bitangent = vec4(frame.bitangent, 0.0);
    results[i].world = vec4(world, 0.0);
    results[i].round_trip = vec4(to_local(frame, world), 0.0);
    results[i].hemisphere = vec4(sample_cosine_hemisphere(c.u1, c.u2), 0.0);
    results[i].sin_theta = sin_theta_from_cos(c.cosine);
    results[i].tan_theta = tan_theta_from_cos(c.cosine);
    results[i].sin_phi = sin_phi(c.local.xyz);
    results[i].cos_phi = cos_phi(c.local.xyz);
}
