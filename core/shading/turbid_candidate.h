// One leaf-area candidate of a Turbid owner's stream: a scrambled Sobol
// point in the owner's box, kept when the closed boundary contains it, with
// a de Wit leaf normal from two more scrambled Sobol coordinates.
//
// A candidate is a pure function of the stream and its index, so any thread
// may draw any candidate and chunks of a stream can be drawn in any order.
// The de Wit inverse searches an integer cumulative distribution whose sine
// is a fixed-point CORDIC, so the zenith does not hang on the rounding of a
// library sine.
#pragma once

#include <cmath>
#include <cstdint>

#include "core/device/closed_triangle_boundary.h"
#include "core/device/host_device.h"
#include "core/device/turbid_sampling_candidate.h"
#include "core/device/vec3.h"

namespace orvik {

// Sobol dimensions of a candidate, in the order their coordinates are used.
enum TurbidSobolDimension : std::uint32_t {
    kTurbidSobolPositionX = 0,
    kTurbidSobolPositionY = 1,
    kTurbidSobolPositionZ = 2,
    kTurbidSobolZenith = 3,
    kTurbidSobolAzimuth = 4,
};

// Scramble ids of the coordinates; the azimuth's differs from its Sobol
// dimension.
inline constexpr std::uint32_t kTurbidScrambleZenith = 3;
inline constexpr std::uint32_t kTurbidScrambleAzimuth = 5;

// Direction number j of a dimension, from the numbers before it (v[0..j)).
ORVIK_HD inline std::uint32_t sobol_direction(std::uint32_t dimension, int j, const std::uint32_t* v) {
    switch (dimension) {
        case kTurbidSobolPositionX: return 0x80000000u >> j;
        case kTurbidSobolPositionY: return j == 0 ? 0x80000000u : v[j - 1] ^ (v[j - 1] >> 1);
        case kTurbidSobolPositionZ:
            if (j < 2) return j == 0 ? 0x80000000u : 0xC0000000u;
            return v[j - 1] ^ v[j - 2] ^ (v[j - 2] >> 2);
        case kTurbidSobolZenith:
            if (j < 3) return j == 0 ? 1u << 31 : j == 1 ? 3u << 30 : 1u << 29;
            return v[j - 2] ^ v[j - 3] ^ (v[j - 3] >> 3);
        default:
            if (j < 4) return j == 0 ? 1u << 31 : j == 1 ? 1u << 30 : j == 2 ? 3u << 29 : 3u << 28;
            return v[j - 3] ^ v[j - 4] ^ (v[j - 4] >> 4);
    }
}

// Coordinate of a dimension for a candidate index: the XOR of the direction
// numbers of the bits set in the index's Gray code.
ORVIK_HD inline std::uint32_t sobol_coordinate(std::uint32_t dimension, std::uint32_t index) {
    const std::uint32_t gray = index ^ (index >> 1);
    std::uint32_t v[32];
    std::uint32_t x = 0;
    for (int j = 0; j < 32 && (gray >> j) != 0; ++j) {
        v[j] = sobol_direction(dimension, j, v);
        if ((gray >> j) & 1u) x ^= v[j];
    }
    return x;
}

// Nested bit scramble: each output bit flips by a hash of the key, the
// dimension and every higher output bit, which keeps the Sobol strata.
ORVIK_HD inline std::uint32_t scramble_sobol_coordinate(std::uint32_t x, std::uint32_t key, std::uint32_t dimension) {
    const std::uint32_t m = dimension * 0x9E3779B9u;
    std::uint32_t t = 0x378D82F5u;
    std::uint32_t prefix = 0;
    std::uint32_t result = 0;
    for (int n = 31; n >= 0; --n) {
        const std::uint32_t h = turbid::lowbias32(t ^ m ^ prefix ^ key);
        const std::uint32_t bit = ((x >> n) ^ h) & 1u;
        t += 0x7A143595u;
        result |= bit << n;
        prefix = (prefix << 1) | bit;
    }
    return result;
}

// A scrambled coordinate as a value in (0, 1): cell centres of 2^-32 wide
// cells, the top one pulled below 1.
ORVIK_HD inline float turbid_unit_value(std::uint32_t s) {
    const float f = static_cast<float>(s) * 0x1p-32f + 0x1p-33f;
    return f < 0x1.fffffep-1f ? f : 0x1.fffffep-1f;
}

// |sin| of an angle in radians times 2^30 (|angle| <= pi/2), times 2^30, by
// 24 CORDIC rotations.
ORVIK_HD inline std::uint32_t cordic_sin_q30(std::int32_t angle) {
    if (angle == 0) return 0;
    // atan(2^-i) times 2^30; from i = 10 on it is 2^(30 - i) to the last bit.
    constexpr std::int32_t atan_q30[10] = {0x3243F6A9, 0x1DAC6705, 0x0FADBAFD, 0x07F56EA7, 0x03FEAB77,
                                           0x01FFD55C, 0x00FFFAAB, 0x007FFF55, 0x003FFFEB, 0x001FFFFD};
    std::int32_t x = 0x26DD3B6A;  // the inverse CORDIC gain, so that y ends as the sine
    std::int32_t y = 0;
    std::int32_t z = angle;
    for (int i = 0; i < 24; ++i) {
        const std::int32_t dx = x >> i;
        const std::int32_t dy = y >> i;
        const std::int32_t t = i < 10 ? atan_q30[i] : std::int32_t{1} << (30 - i);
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
    return y < 0 ? static_cast<std::uint32_t>(-static_cast<std::int64_t>(y)) : static_cast<std::uint32_t>(y);
}

ORVIK_HD inline std::uint32_t hi32_product(std::uint32_t x, std::uint32_t k) {
    return static_cast<std::uint32_t>((static_cast<std::uint64_t>(x) * k) >> 32);
}

ORVIK_HD inline std::uint32_t q30_product(std::uint32_t x, std::uint32_t k) {
    return static_cast<std::uint32_t>((static_cast<std::uint64_t>(x) * k) >> 30);
}

ORVIK_HD inline std::uint32_t saturating_add(std::uint32_t a, std::uint32_t b) {
    return a > 0xFFFFFFFFu - b ? 0xFFFFFFFFu : a + b;
}

ORVIK_HD inline std::uint32_t saturating_sub(std::uint32_t a, std::uint32_t b) { return b > a ? 0u : a - b; }

// de Wit cumulative fraction of inclinations below theta = angle 2^-32 pi/2,
// times 2^32 and saturated: 2 theta / pi plus or minus sin(2 theta) / pi for
// planophile (1) and erectophile (2), minus or plus sin(4 theta) / (2 pi)
// for plagiophile (3) and any other code (extremophile).
ORVIK_HD inline std::uint32_t leaf_angle_cdf_q32(std::uint32_t distribution, std::uint32_t angle) {
    if (distribution == 1 || distribution == 2) {
        const std::uint32_t folded = angle <= 0x80000000u ? angle : 0u - angle;
        const std::uint32_t z = hi32_product(folded, 0xC90FDAA2u);               // 2 theta, Q30
        const std::uint32_t e = q30_product(cordic_sin_q30(static_cast<std::int32_t>(z)), 0x517CC1B7u);  // / pi
        return distribution == 1 ? saturating_add(angle, e) : saturating_sub(angle, e);
    }
    // sin(4 theta) by quadrant of 4 theta: its magnitude from the angle
    // reduced into the first quadrant, its sign kept aside.
    std::uint32_t r;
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
    const std::uint32_t z = r + hi32_product(r, 0x921FB544u);  // 4 theta = r (1 + (pi/2 - 1)), Q30
    const std::uint32_t e = q30_product(cordic_sin_q30(static_cast<std::int32_t>(z)), 0x28BE60DCu);  // / (2 pi)
    const bool subtract = (distribution == 3) == positive;
    return subtract ? saturating_sub(angle, e) : saturating_add(angle, e);
}

// Unit leaf normal of candidate index for a LeafAngleDistribution code (0
// spherical, 5 uniform, 1 to 4 de Wit), in the upper hemisphere. Never
// fails: the search always ends after 32 halvings.
ORVIK_HD inline Vec3f sample_candidate_leaf_normal(std::uint8_t distribution, std::uint32_t index, std::uint32_t key) {
    const std::uint32_t u =
        scramble_sobol_coordinate(sobol_coordinate(kTurbidSobolZenith, index), key, kTurbidScrambleZenith);
    float theta;
    if (distribution == 0) {
        theta = std::acos(turbid_unit_value(u));
    } else if (distribution == 5) {
        theta = turbid_unit_value(u) * 0x1.921fb6p+0f;
    } else {
        // Smallest angle whose cumulative fraction reaches u; the fraction
        // at the top angle is full scale, so hi always satisfies it.
        std::uint32_t lo = 0;
        std::uint32_t hi = 0xFFFFFFFFu;
        for (int step = 0; step < 32; ++step) {
            const std::uint32_t mid = lo + ((hi - lo) >> 1);
            if (leaf_angle_cdf_q32(distribution, mid) >= u) {
                hi = mid;
            } else {
                lo = mid + 1;
            }
        }
        theta = static_cast<float>(lo) * 0x1.921fb6p-32f;
    }
    const float phi = turbid_unit_value(scramble_sobol_coordinate(sobol_coordinate(kTurbidSobolAzimuth, index), key,
                                                                  kTurbidScrambleAzimuth)) *
                      0x1.921fb6p+2f;
    const float sin_theta = std::sin(theta);
    return make_vec3(std::cos(phi) * sin_theta, std::sin(phi) * sin_theta, std::cos(theta));
}

// What a generator reads of one owner: its world-space boundary, box,
// leaf-angle code and stream key.
struct TurbidCandidateStream {
    const turbid::ClosedBoundaryTriangle* triangles;
    std::uint64_t triangle_count;
    int closed_orientation;
    float bounds_min[3];
    float bounds_max[3];
    std::uint8_t leaf_angle_distribution;
    std::uint32_t stream_key;
};

// Writes records[i] with candidate start + i (wrapping in 32 bits) of the
// stream; reads nothing else, so iterations may run on any threads.
ORVIK_HD inline void turbid_sampling_candidates(const TurbidCandidateStream& stream, std::uint32_t start,
                                                std::uint64_t i, turbid::TurbidSamplingCandidate* records) {
    const std::uint32_t c = start + static_cast<std::uint32_t>(i);
    turbid::TurbidSamplingCandidate out = turbid::blank_turbid_candidate();
    for (std::uint32_t axis = 0; axis < 3; ++axis) {
        const std::uint32_t s = scramble_sobol_coordinate(sobol_coordinate(axis, c), stream.stream_key, axis);
        const float f = turbid_unit_value(s);
        out.position[axis] = f * (stream.bounds_max[axis] - stream.bounds_min[axis]) + stream.bounds_min[axis];
    }
    const Vec3f p = make_vec3(out.position[0], out.position[1], out.position[2]);
    if (turbid::closed_boundary_contains(stream.triangles, stream.triangle_count, p, stream.closed_orientation)) {
        const Vec3f n = sample_candidate_leaf_normal(stream.leaf_angle_distribution, c, stream.stream_key);
        out.normal[0] = n.x;
        out.normal[1] = n.y;
        out.normal[2] = n.z;
        out.status = turbid::kTurbidCandidateAccepted;
    }
    out.candidate_index = c;
    records[i] = out;
}

}  // namespace orvik
