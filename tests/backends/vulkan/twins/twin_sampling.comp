#version 460
#extension GL_GOOGLE_include_directive : require
#include "harness.glsl"
#include "lib/sampling.glsl"

TWIN_TABLES(SamplingCase, SamplingResult)

void main() {
    int i = twin_case_index();
    if (i < 0) return;
    SamplingCase c = cases[i];
    Pcg32 rng = photon_stream(c.photon);
    TrianglePoint p = sample_triangle(c.u1, c.u2);
    results[i].direction = vec4(sample_cosine_direction(c.normal.xyz, c.u1, c.u2), 0.0);
    results[i].drawn = vec4(draw_cosine_direction(c.normal.xyz, rng), 0.0);
    results[i].position = vec4(triangle_position(c.v0.xyz, c.v1.xyz, c.v2.xyz, p), 0.0);
    results[i].pdf = cosine_hemisphere_pdf(c.cos_theta);
    results[i].triangle_pdf = triangle_pdf(c.area);
    results[i].a = p.a;
    results[i].b = p.b;
}
