// Unsigned 64-bit arithmetic on (low, high) word pairs: the device has no
// 64-bit integers.
#ifndef ORVIK_LIB_U64_GLSL
#define ORVIK_LIB_U64_GLSL

// Returns a + b mod 2^64.
uvec2 u64_add(uvec2 a, uvec2 b) {
    uint carry;
    uint low = uaddCarry(a.x, b.x, carry);
    return uvec2(low, a.y + b.y + carry);
}

// Returns a x b mod 2^64.
uvec2 u64_mul(uvec2 a, uvec2 b) {
    uint high;
    uint low;
    umulExtended(a.x, b.x, high, low);
    return uvec2(low, high + a.x * b.y + a.y * b.x);
}

// Returns a >> s for s in [0, 63].
uvec2 u64_shr(uvec2 a, uint s) {
    if (s == 0u) return a;
    if (s >= 32u) return uvec2(a.y >> (s - 32u), 0u);
    return uvec2((a.x >> s) | (a.y << (32u - s)), a.y >> s);
}

// Returns a << s for s in [0, 63].
uvec2 u64_shl(uvec2 a, uint s) {
    if (s == 0u) return a;
    if (s >= 32u) return uvec2(0u, a.x << (s - 32u));
    return uvec2(a.x << s, (a.y << s) | (a.x >> (32u - s)));
}

#endif
