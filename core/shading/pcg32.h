// PCG32 random stream (O'Neill 2014, PCG-XSH-RR with 64-bit state): the
// per-sample random numbers of the transport kernels.
//
// A stream is seeded from the identity of its sample (pixel and pass, photon
// index), never from the worker thread, so results do not depend on the
// thread count. next3 is one jump of three steps: it yields the same three
// numbers as three next_float calls but advances the state with one
// multiply-add instead of three dependent ones.
#pragma once

#include <cstdint>

#include "core/device/host_device.h"

namespace orvik {

// Three uniforms in draw order.
struct Uniform3 {
    float first = 0.0f;
    float second = 0.0f;
    float third = 0.0f;
};

struct Pcg32 {
    static constexpr uint64_t kMultiplier = 0x5851F42D4C957F2DULL;
    // M^3 and M^2 + M + 1 (mod 2^64): the three-step jump.
    static constexpr uint64_t kMultiplier3 = 0x0B046976F22528F5ULL;
    static constexpr uint64_t kIncrement3 = 0xC0B18CCF4E252D17ULL;

    uint64_t state = 0;
    uint64_t inc = 1;  // always odd

    // Seeds the stream: state 0, inc (initseq << 1) | 1, step, add
    // initstate, step.
    ORVIK_HD void seed(uint64_t initstate, uint64_t initseq) {
        state = 0;
        inc = (initseq << 1u) | 1u;
        step();
        state += initstate;
        step();
    }

    // Returns the next uniformly distributed 32-bit value.
    ORVIK_HD uint32_t next_u32() {
        const uint64_t old = state;
        step();
        return output(old);
    }

    // Returns next_u32() x 2^-32 as f32, in [0, 1]: the 128 largest outputs
    // round to exactly 1.0.
    ORVIK_HD float next_float() { return to_float(next_u32()); }

    // Returns three floats in [0, 1] in draw order, equal to three
    // next_float() calls, and advances the state by three steps in one jump.
    ORVIK_HD Uniform3 next3() {
        const uint64_t s0 = state;
        const uint64_t s1 = s0 * kMultiplier + inc;
        const uint64_t s2 = s1 * kMultiplier + inc;
        state = s0 * kMultiplier3 + inc * kIncrement3;
        return Uniform3{to_float(output(s0)), to_float(output(s1)), to_float(output(s2))};
    }

    // Returns the XSH-RR output permutation of a state.
    ORVIK_HD static uint32_t output(uint64_t old) {
        const uint32_t xorshifted = static_cast<uint32_t>(((old >> 18u) ^ old) >> 27u);
        const uint32_t rot = static_cast<uint32_t>(old >> 59u);
        return (xorshifted >> rot) | (xorshifted << ((~rot + 1u) & 31u));
    }

    // Returns u x 2^-32 after rounding u to the nearest f32.
    ORVIK_HD static float to_float(uint32_t u) { return static_cast<float>(u) * 2.3283064365386963e-10f; }

private:
    ORVIK_HD void step() { state = state * kMultiplier + inc; }
};

// Returns the stream of sample s of element i (a primitive, a leaf sample)
// on stream sequence `sequence`.
ORVIK_HD inline Pcg32 sample_stream(uint64_t i, uint64_t s, uint64_t sequence) {
    Pcg32 rng;
    rng.seed(i * 1000003ULL + s, sequence);
    return rng;
}

// Returns the stream of the backward path of pixel p in pass k.
ORVIK_HD inline Pcg32 pixel_stream(uint64_t pixel, uint64_t pass) {
    return sample_stream(pass, pixel, pass * 7919ULL + 1ULL);
}

// Returns the stream of forward or flux photon a.
ORVIK_HD inline Pcg32 photon_stream(uint64_t photon) {
    Pcg32 rng;
    rng.seed(photon + 1000003ULL, photon * 7919ULL + 1ULL);
    return rng;
}

// SplitMix64's output finaliser (Steele, Lea and Flood 2014): a bijection of
// 64-bit words in which every output bit depends on every input bit.
ORVIK_HD inline uint64_t splitmix64_mix(uint64_t x) {
    x ^= x >> 30u;
    x *= 0xBF58476D1CE4E5B9ULL;
    x ^= x >> 27u;
    x *= 0x94D049BB133111EBULL;
    x ^= x >> 31u;
    return x;
}

// The golden-ratio offset of keyed_stream's mixes: a key word of 0 is not
// mixed as 0.
inline constexpr uint64_t kKeyedStreamOffset = 0x9E3779B97F4A7C15ULL;

// Returns the stream of key (a, b, c). Every bit of the key is mixed into
// both the state and the sequence, so distinct keys give independent
// streams from their first draw: sample_stream's keys that share a state
// and differ in the sequence alone start with correlated draws.
ORVIK_HD inline Pcg32 keyed_stream(uint64_t a, uint64_t b, uint64_t c) {
    const uint64_t h = splitmix64_mix(splitmix64_mix(splitmix64_mix(a + kKeyedStreamOffset) ^ b) ^ c);
    Pcg32 rng;
    rng.seed(h, splitmix64_mix(h + kKeyedStreamOffset));
    return rng;
}

}  // namespace orvik
