// GLSL twins of the TurbidField cell functions of turbid/turbid_field.h
// (morton_code_in_bounds, turbid_field_orientation_bin) and of the assembly's
// sort pairs (backends/vulkan/turbid/turbid_field_sort.h). Without doubles,
// the grid coordinate is the host's floor(1024 x offset / extent), exact:
// the float guess is corrected by exact comparisons of q x extent with
// 1024 x offset (extent split in two 12-bit halves, so that every product
// is exact).
#ifndef ORVIK_LIB_TURBID_FIELD_GLSL
#define ORVIK_LIB_TURBID_FIELD_GLSL

#include "lib/inverse_trig.glsl"

const uint kTurbidFieldMaxDepth = 10u;
const uint kTurbidFieldNoParent = 0xFFFFFFFFu;
const uint kTurbidFieldBinCount = 32u;

// Whether q x extent exceeds scaled, exactly, for q below 2^11.
bool morton_product_exceeds(uint q, float extent, float scaled) {
    float high = uintBitsToFloat(floatBitsToUint(extent) & 0xFFFFF000u);
    precise float low = extent - high;
    precise float rest = scaled - float(q) * high;
    precise float low_product = float(q) * low;
    return rest < low_product;
}

// Grid coordinate 0 to 1023 of one axis.
uint morton_axis(float position, float lo, float hi) {
    precise float extent = hi - lo;
    precise float offset = position - lo;
    if (!(extent > 0.0)) return 0u;
    float t = offset / extent;
    if (!(t >= 0.0)) return 0u;
    if (t >= 1.0 || isinf(extent)) return t >= 1.0 ? 1023u : 0u;
    precise float scaled = offset * 1024.0;
    uint q = min(uint(t * 1024.0), 1023u);
    if (isinf(scaled)) return q;
    while (q > 0u && morton_product_exceeds(q, extent, scaled)) --q;
    while (q < 1023u && !morton_product_exceeds(q + 1u, extent, scaled)) ++q;
    return q;
}

// The code of `levels` digits (4z + 2y + x, top level first); 30 bits at
// most.
uint morton_code_in_bounds(vec3 position, vec3 lo, vec3 hi, uint levels) {
    uvec3 q = uvec3(morton_axis(position.x, lo.x, hi.x), morton_axis(position.y, lo.y, hi.y),
                    morton_axis(position.z, lo.z, hi.z));
    uint code = 0u;
    for (uint l = 0u; l < levels; ++l) {
        uint bit = 9u - l;
        code = code * 8u + 4u * ((q.z >> bit) & 1u) + 2u * ((q.y >> bit) & 1u) + ((q.x >> bit) & 1u);
    }
    return code;
}

// The bin of a normal folded into the upper hemisphere; 0xFFFFFFFF for a
// zero or non-finite normal (the host refuses those).
uint turbid_field_orientation_bin(vec3 normal) {
    vec3 n = normal.z < 0.0 ? -normal : normal;
    // -0 becomes +0, as the host's adding of +0 does (a compiler may drop an
    // added 0): the fold of (0, 0, -1) must have azimuth 0, not pi.
    if (n.x == 0.0) n.x = 0.0;
    if (n.y == 0.0) n.y = 0.0;
    float length = sqrt(dot(n, n));
    if (!(length > 0.0) || isinf(length)) return 0xFFFFFFFFu;
    float theta = precise_acos(clamp(n.z / length, 0.0, 1.0));
    float phi = precise_atan2(n.y, n.x);
    if (phi < 0.0) phi += 2.0 * kPiF;
    uint zenith = min(uint(theta / (kPiF / 2.0) * 4.0), 3u);
    uint azimuth = min(uint(phi / (2.0 * kPiF) * 8.0), 7u);
    return zenith * 8u + azimuth;
}

// The positions compared by pair p of a sort step, low before high.
uvec2 turbid_field_sort_pair(uint pair, uint step) {
    uint block_log2 = step >> 8;
    uint distance_log2 = step & 0xFFu;
    if (distance_log2 + 1u == block_log2) {
        uint half_block = 1u << distance_log2;
        uint base = (pair >> distance_log2) << block_log2;
        uint offset = pair & (half_block - 1u);
        return uvec2(base + offset, base + (2u * half_block - 1u - offset));
    }
    uint distance = 1u << distance_log2;
    uint low = ((pair >> distance_log2) << (distance_log2 + 1u)) + (pair & (distance - 1u));
    return uvec2(low, low + distance);
}

#endif
