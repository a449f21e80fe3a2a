// GLSL twin of core/shading/turbid_candidate.h and the stream hash
// of core/device/turbid_sampling_candidate.h: one leaf-area candidate of a
// Turbid owner's stream, a pure function of the stream and its index.
// Needs lib/closed_boundary.glsl (and its vertex accessor) for the inside
// test. The spherical zenith takes the precise acos: the driver's may be off
// by 1e-4. 64-bit products are umulExtended; float constants are written as
// their bits where a decimal literal could round differently.
#ifndef ORVIK_LIB_TURBID_CANDIDATE_GLSL
#define ORVIK_LIB_TURBID_CANDIDATE_GLSL

#include "lib/inverse_trig.glsl"

const uint kTurbidSobolPositionX = 0u;
const uint kTurbidSobolPositionY = 1u;
const uint kTurbidSobolPositionZ = 2u;
const uint kTurbidSobolZenith = 3u;
const uint kTurbidSobolAzimuth = 4u;
const uint kTurbidScrambleZenith = 3u;
const uint kTurbidScrambleAzimuth = 5u;

const uint kTurbidCandidateRejected = 0u;
const uint kTurbidCandidateAccepted = 1u;

uint lowbias32(uint x) {
    x ^= x >> 16;
    x *= 0x7FEB352Du;
    x ^= x >> 15;
    x *= 0x846CA68Bu;
    x ^= x >> 16;
    return x;
}

uint sobol_direction(uint dimension, int j, uint v[32]) {
    switch (dimension) {
        case 0u: return 0x80000000u >> j;
        case 1u: return j == 0 ? 0x80000000u : v[j - 1] ^ (v[j - 1] >> 1);
        case 2u:
            if (j < 2) return j == 0 ? 0x80000000u : 0xC0000000u;
            return v[j - 1] ^ v[j - 2] ^ (v[j - 2] >> 2);
        case 3u:
            if (j < 3) return j == 0 ? (1u << 31) : j == 1 ? (3u << 30) : (1u << 29);
            return v[j - 2] ^ v[j - 3] ^ (v[j - 3] >> 3);
        default:
            if (j < 4) return j == 0 ? (1u << 31) : j == 1 ? (1u << 30) : j == 2 ? (3u << 29) : (3u << 28);
            return v[j - 3] ^ v[j - 4] ^ (v[j - 4] >> 4);
    }
}

uint sobol_coordinate(uint dimension, uint index) {
    uint gray = index ^ (index >> 1);
    uint v[32];
    uint x = 0u;
    for (int j = 0; j < 32 && (gray >> j) != 0u; ++j) {
        v[j] = sobol_direction(dimension, j, v);
        if (((gray >> j) & 1u) != 0u) x ^= v[j];
    }
    return x;
}

uint scramble_sobol_coordinate(uint x, uint key, uint dimension) {
    uint m = dimension * 0x9E3779B9u;
    uint t = 0x378D82F5u;
    uint prefix = 0u;
    uint result = 0u;
    for (int n = 31; n >= 0; --n) {
        uint h = lowbias32(t ^ m ^ prefix ^ key);
        uint bit = ((x >> n) ^ h) & 1u;
        t += 0x7A143595u;
        result |= bit << n;
        prefix = (prefix << 1) | bit;
    }
    return result;
}

float turbid_unit_value(uint s) {
    // 2^-32, 2^-33 and the float just below 1.
    precise float f = float(s) * uintBitsToFloat(0x2F800000u) + uintBitsToFloat(0x2F000000u);
    float top = uintBitsToFloat(0x3F7FFFFFu);
    return f < top ? f : top;
}

uint cordic_sin_q30(int angle) {
    if (angle == 0) return 0u;
    const int atan_q30[10] = int[10](0x3243F6A9, 0x1DAC6705, 0x0FADBAFD, 0x07F56EA7, 0x03FEAB77, 0x01FFD55C,
                                     0x00FFFAAB, 0x007FFF55, 0x003FFFEB, 0x001FFFFD);
    int x = 0x26DD3B6A;
    int y = 0;
    int z = angle;
    for (int i = 0; i < 24; ++i) {
        int dx = x >> i;
        int dy = y >> i;
        int t = i < 10 ? atan_q30[i] : (1 << (30 - i));
        if (z >= 0) {
            x -= dy;
            y += dx;
            z -= t;
        } else {
            x += dy;
            y -= dx;
            z += t;
        }
    }
    return y < 0 ? uint(-y) : uint(y);
}

uint hi32_product(uint x, uint k) {
    uint hi;
    uint lo;
    umulExtended(x, k, hi, lo);
    return hi;
}

uint q30_product(uint x, uint k) {
    uint hi;
    uint lo;
    umulExtended(x, k, hi, lo);
    return (hi << 2) | (lo >> 30);
}

uint saturating_add(uint a, uint b) { return a > 0xFFFFFFFFu - b ? 0xFFFFFFFFu : a + b; }

uint saturating_sub(uint a, uint b) { return b > a ? 0u : a - b; }

uint leaf_angle_cdf_q32(uint distribution, uint angle) {
    if (distribution == 1u || distribution == 2u) {
        uint folded = angle <= 0x80000000u ? angle : 0u - angle;
        uint z = hi32_product(folded, 0xC90FDAA2u);
        uint e = q30_product(cordic_sin_q30(int(z)), 0x517CC1B7u);
        return distribution == 1u ? saturating_add(angle, e) : saturating_sub(angle, e);
    }
    uint r;
    bool positive;
    if (angle <= 0x40000000u) {
        r = angle;
        positive = true;
    } else if (angle <= 0x80000000u) {
        r = 0x80000000u - angle;
        positive = true;
    } else if (angle <= 0xC0000000u) {
        r = angle - 0x80000000u;
        positive = false;
    } else {
        r = 0u - angle;
        positive = false;
    }
    uint z = r + hi32_product(r, 0x921FB544u);
    uint e = q30_product(cordic_sin_q30(int(z)), 0x28BE60DCu);
    bool subtract = (distribution == 3u) == positive;
    return subtract ? saturating_sub(angle, e) : saturating_add(angle, e);
}

// The normal of sample_candidate_leaf_normal from its two scrambled
// coordinates, so that a program drawing all five coordinates in one loop
// holds a single site of the search.
vec3 candidate_leaf_normal(uint distribution, uint u, uint azimuth) {
    float theta;
    if (distribution == 0u) {
        theta = precise_acos(turbid_unit_value(u));
    } else if (distribution == 5u) {
        theta = turbid_unit_value(u) * uintBitsToFloat(0x3FC90FDBu);  // pi / 2
    } else {
        uint lo = 0u;
        uint hi = 0xFFFFFFFFu;
        for (int step = 0; step < 32; ++step) {
            uint mid = lo + ((hi - lo) >> 1);
            if (leaf_angle_cdf_q32(distribution, mid) >= u) {
                hi = mid;
            } else {
                lo = mid + 1u;
            }
        }
        theta = float(lo) * uintBitsToFloat(0x2FC90FDBu);  // 2^-32 pi / 2
    }
    float phi = turbid_unit_value(azimuth) * uintBitsToFloat(0x40C90FDBu);  // 2 pi
    float sin_theta = sin(theta);
    return vec3(cos(phi) * sin_theta, sin(phi) * sin_theta, cos(theta));
}

vec3 sample_candidate_leaf_normal(uint distribution, uint index, uint key) {
    uint u = scramble_sobol_coordinate(sobol_coordinate(kTurbidSobolZenith, index), key, kTurbidScrambleZenith);
    uint azimuth =
        scramble_sobol_coordinate(sobol_coordinate(kTurbidSobolAzimuth, index), key, kTurbidScrambleAzimuth);
    return candidate_leaf_normal(distribution, u, azimuth);
}

// What a generator reads of one owner (the boundary through the includer's
// vertex accessor).
struct TurbidCandidateStream {
    uint triangle_count;
    int closed_orientation;
    vec3 bounds_min;
    vec3 bounds_max;
    uint leaf_angle_distribution;
    uint stream_key;
};

struct TurbidSamplingCandidate {
    vec3 position;
    vec3 normal;
    uint candidate_index;
    uint status;
};

// Candidate start + i of the stream. The five coordinates come from one
// loop; the position uses the first three, the normal the last two.
TurbidSamplingCandidate turbid_sampling_candidates(TurbidCandidateStream stream, uint start, uint i) {
    uint c = start + i;
    uint s[5];
    for (uint dimension = 0u; dimension < 5u; ++dimension) {
        uint scramble = dimension == kTurbidSobolAzimuth ? kTurbidScrambleAzimuth : dimension;
        s[dimension] = scramble_sobol_coordinate(sobol_coordinate(dimension, c), stream.stream_key, scramble);
    }
    TurbidSamplingCandidate candidate;
    candidate.normal = vec3(0.0, 0.0, 1.0);
    candidate.status = kTurbidCandidateRejected;
    precise vec3 extent = stream.bounds_max - stream.bounds_min;
    precise vec3 position;
    for (int axis = 0; axis < 3; ++axis) {
        precise float f = turbid_unit_value(s[axis]);
        position[axis] = f * extent[axis] + stream.bounds_min[axis];
    }
    candidate.position = position;
    if (closed_boundary_contains(stream.triangle_count, position, stream.closed_orientation)) {
        candidate.normal = candidate_leaf_normal(stream.leaf_angle_distribution, s[3], s[4]);
        candidate.status = kTurbidCandidateAccepted;
    }
    candidate.candidate_index = c;
    return candidate;
}

#endif
