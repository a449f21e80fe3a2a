#version 460
#extension GL_GOOGLE_include_directive : require
#include "harness.glsl"
#include "lib/pcg32.glsl"

TWIN_TABLES(Pcg32Case, Pcg32Result)

void main() {
    int i = twin_case_index();
    if (i < 0) return;
    Pcg32Case c = cases[i];
    Pcg32 rng;
    if (c.seeding == kSeedPixel) {
        rng = pixel_stream(c.a, c.b);
    } else if (c.seeding == kSeedPhoton) {
        rng = photon_stream(c.a);
    } else if (c.seeding == kSeedSample) {
        rng = sample_stream(c.a, c.b, c.c);
    } else if (c.seeding == kSeedKeyed) {
        rng = keyed_stream(c.a, c.b, c.c);
    } else {
        seed(rng, c.a, c.b);
    }
    for (int k = 0; k < 6; ++k) results[i].draws[k] = next_u32(rng);
    for (int k = 0; k < 3; ++k) results[i].uniforms[k] = next_float(rng);
    Uniform3 t = next3(rng);
    results[i].triple = float[3](t.first, t.second, t.third);
    results[i].state = rng.state;
    results[i].inc = rng.inc;
}
