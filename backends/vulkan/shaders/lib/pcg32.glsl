// PCG32 random stream, the twin of core/shading/pcg32.h: the same
// numbers from the same seeds, with the 64-bit state and increment held as
// (low, high) word pairs.
#ifndef ORVIK_LIB_PCG32_GLSL
#define ORVIK_LIB_PCG32_GLSL

#include "lib/u64.glsl"

// 0x5851F42D4C957F2D, and the three-step jump M^3 and M^2 + M + 1 (mod 2^64).
const uvec2 kPcg32Multiplier = uvec2(0x4C957F2Du, 0x5851F42Du);
const uvec2 kPcg32Multiplier3 = uvec2(0xF22528F5u, 0x0B046976u);
const uvec2 kPcg32Increment3 = uvec2(0x4E252D17u, 0xC0B18CCFu);

struct Pcg32 {
    uvec2 state;
    uvec2 inc;  // always odd
};

// Three uniforms in draw order.
struct Uniform3 {
    float first;
    float second;
    float third;
};

void pcg32_step(inout Pcg32 rng) { rng.state = u64_add(u64_mul(rng.state, kPcg32Multiplier), rng.inc); }

// Seeds the stream: state 0, inc (initseq << 1) | 1, step, add initstate, step.
void seed(inout Pcg32 rng, uvec2 initstate, uvec2 initseq) {
    rng.state = uvec2(0u);
    rng.inc = u64_shl(initseq, 1u) | uvec2(1u, 0u);
    pcg32_step(rng);
    rng.state = u64_add(rng.state, initstate);
    pcg32_step(rng);
}

// The XSH-RR output permutation of a state (Pcg32::output; "output" is a
// reserved word in GLSL).
uint pcg32_output(uvec2 old) {
    uint xorshifted = u64_shr(u64_shr(old, 18u) ^ old, 27u).x;
    uint rot = old.y >> 27u;
    return (xorshifted >> rot) | (xorshifted << ((~rot + 1u) & 31u));
}

// Returns u x 2^-32 after rounding u to the nearest float.
float to_float(uint u) { return float(u) * 2.3283064365386963e-10; }

uint next_u32(inout Pcg32 rng) {
    uvec2 old = rng.state;
    pcg32_step(rng);
    return pcg32_output(old);
}

float next_float(inout Pcg32 rng) { return to_float(next_u32(rng)); }

// Three next_float draws, the state advanced by one three-step jump.
Uniform3 next3(inout Pcg32 rng) {
    uvec2 s0 = rng.state;
    uvec2 s1 = u64_add(u64_mul(s0, kPcg32Multiplier), rng.inc);
    uvec2 s2 = u64_add(u64_mul(s1, kPcg32Multiplier), rng.inc);
    rng.state = u64_add(u64_mul(s0, kPcg32Multiplier3), u64_mul(rng.inc, kPcg32Increment3));
    return Uniform3(to_float(pcg32_output(s0)), to_float(pcg32_output(s1)), to_float(pcg32_output(s2)));
}

// The stream of sample s of element i (a primitive, a leaf sample) on stream
// sequence `sequence`.
Pcg32 sample_stream(uvec2 i, uvec2 s, uvec2 sequence) {
    Pcg32 rng;
    seed(rng, u64_add(u64_mul(i, uvec2(1000003u, 0u)), s), sequence);
    return rng;
}

// The stream of the backward path of pixel p in pass k.
Pcg32 pixel_stream(uvec2 pixel, uvec2 pass) {
    return sample_stream(pass, pixel, u64_add(u64_mul(pass, uvec2(7919u, 0u)), uvec2(1u, 0u)));
}

// The stream of forward or flux photon a.
Pcg32 photon_stream(uvec2 photon) {
    Pcg32 rng;
    seed(rng, u64_add(photon, uvec2(1000003u, 0u)), u64_add(u64_mul(photon, uvec2(7919u, 0u)), uvec2(1u, 0u)));
    return rng;
}

// SplitMix64's output finaliser: a bijection of 64-bit words in which every
// output bit depends on every input bit.
uvec2 splitmix64_mix(uvec2 x) {
    x ^= u64_shr(x, 30u);
    x = u64_mul(x, uvec2(0x1CE4E5B9u, 0xBF58476Du));
    x ^= u64_shr(x, 27u);
    x = u64_mul(x, uvec2(0x133111EBu, 0x94D049BBu));
    x ^= u64_shr(x, 31u);
    return x;
}

// 0x9E3779B97F4A7C15, the offset of keyed_stream's mixes: a key word of 0 is
// not mixed as 0.
const uvec2 kKeyedStreamOffset = uvec2(0x7F4A7C15u, 0x9E3779B9u);

// The stream of key (a, b, c): every bit of the key mixed into both the
// state and the sequence.
Pcg32 keyed_stream(uvec2 a, uvec2 b, uvec2 c) {
    uvec2 h = splitmix64_mix(splitmix64_mix(splitmix64_mix(u64_add(a, kKeyedStreamOffset)) ^ b) ^ c);
    Pcg32 rng;
    seed(rng, h, splitmix64_mix(u64_add(h, kKeyedStreamOffset)));
    return rng;
}

#endif
