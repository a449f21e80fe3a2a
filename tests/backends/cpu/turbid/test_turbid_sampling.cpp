#include "backends/cpu/turbid/turbid_sampling.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <vector>

#include "tests/support/thread_count_runs.h"
#include "tests/turbid/boundary_meshes.h"

namespace {

using namespace orvik::embree;
using orvik::turbid::TurbidSamplingCandidate;
using orvik::turbid::TurbidSamplingOwnerPlan;

constexpr std::uint32_t kDimensions[] = {kTurbidSobolPositionX, kTurbidSobolPositionY, kTurbidSobolPositionZ,
                                         kTurbidSobolZenith, kTurbidSobolAzimuth};
constexpr std::uint32_t kScrambleIds[] = {0, 1, 2, kTurbidScrambleZenith, kTurbidScrambleAzimuth};

TEST(TurbidSobol, CandidateZeroStartsEveryDimensionAtZero) {
    for (const std::uint32_t d : kDimensions) EXPECT_EQ(sobol_coordinate(d, 0), 0u) << d;
    // The scramble alone places candidate 0, differently per key.
    EXPECT_NE(scramble_sobol_coordinate(0, 1, 0), scramble_sobol_coordinate(0, 2, 0));
}

// Direction numbers of Sobol dimension (s, a, m) of Joe and Kuo's table,
// by the generic recurrence of its primitive polynomial; s = 0 is the first
// dimension (van der Corput).
std::vector<std::uint32_t> joe_kuo_directions(int s, std::uint32_t a, std::vector<std::uint32_t> m) {
    std::vector<std::uint32_t> v(33, 0);  // v[1..32]
    for (int k = 1; k <= 32; ++k) {
        if (s == 0) {
            v[k] = 1u << (32 - k);
        } else if (k <= s) {
            v[k] = m[k - 1] << (32 - k);
        } else {
            v[k] = v[k - s] ^ (v[k - s] >> s);
            for (int i = 1; i < s; ++i) v[k] ^= ((a >> (s - 1 - i)) & 1u) * v[k - i];
        }
    }
    return v;
}

// The candidate dimensions are Joe and Kuo's dimensions 1, 2, 3, 4 and 6,
// point for point in Gray-code order.
TEST(TurbidSobol, DimensionsAreJoeKuoSobolDimensions) {
    const std::vector<std::uint32_t> directions[] = {
        joe_kuo_directions(0, 0, {}),        joe_kuo_directions(1, 0, {1}),          joe_kuo_directions(2, 1, {1, 3}),
        joe_kuo_directions(3, 1, {1, 3, 1}), joe_kuo_directions(4, 1, {1, 1, 3, 3}),
    };
    for (int d = 0; d < 5; ++d) {
        std::uint32_t x = 0;
        for (std::uint32_t i = 1; i < 5000; ++i) {
            // Point i differs from point i - 1 by the direction of the
            // lowest zero bit of i - 1.
            x ^= directions[d][1 + std::countr_one(i - 1)];
            ASSERT_EQ(sobol_coordinate(kDimensions[d], i), x) << "dimension " << d << ", point " << i;
        }
        // High indices use the high direction numbers.
        for (const std::uint32_t i : {0x80000000u, 0xDEADBEEFu, 0xFFFFFFFFu}) {
            const std::uint32_t gray = i ^ (i >> 1);
            std::uint32_t expected = 0;
            for (int j = 0; j < 32; ++j) expected ^= ((gray >> j) & 1u) * directions[d][j + 1];
            EXPECT_EQ(sobol_coordinate(kDimensions[d], i), expected) << "dimension " << d << ", point " << i;
        }
    }
}

// The first 2^k coordinates of a dimension fall one in each of 2^k equal
// strata, before and after the scramble, which keeps the strata.
TEST(TurbidSobol, EveryDimensionStratifiesItsPrefixesBeforeAndAfterTheScramble) {
    for (int d = 0; d < 5; ++d) {
        for (const bool scrambled : {false, true}) {
            for (int k = 1; k <= 12; ++k) {
                std::vector<int> hits(std::size_t{1} << k, 0);
                for (std::uint32_t i = 0; i < (1u << k); ++i) {
                    std::uint32_t x = sobol_coordinate(kDimensions[d], i);
                    if (scrambled) x = scramble_sobol_coordinate(x, 0xC0FFEEu, kScrambleIds[d]);
                    ++hits[x >> (32 - k)];
                }
                EXPECT_EQ(*std::min_element(hits.begin(), hits.end()), 1)
                    << "dimension " << d << ", 2^" << k << (scrambled ? ", scrambled" : "");
            }
        }
    }
}

// The x and y coordinates of the first 2^10 candidates put one point in
// every box of area 2^-10 whose sides are powers of two.
TEST(TurbidSobol, PositionXAndYFormANet) {
    constexpr int k = 10;
    for (const bool scrambled : {false, true}) {
        for (int a = 0; a <= k; ++a) {
            std::vector<int> hits(std::size_t{1} << k, 0);
            for (std::uint32_t i = 0; i < (1u << k); ++i) {
                std::uint32_t x = sobol_coordinate(kTurbidSobolPositionX, i);
                std::uint32_t y = sobol_coordinate(kTurbidSobolPositionY, i);
                if (scrambled) {
                    x = scramble_sobol_coordinate(x, 77, 0);
                    y = scramble_sobol_coordinate(y, 77, 1);
                }
                const std::uint32_t cx = a == 0 ? 0 : x >> (32 - a);
                const std::uint32_t cy = a == k ? 0 : y >> (32 - (k - a));
                ++hits[(cx << (k - a)) | cy];
            }
            EXPECT_EQ(*std::min_element(hits.begin(), hits.end()), 1) << "2^" << a << " columns";
        }
    }
}

TEST(TurbidSobol, UnitValuesStayInsideTheOpenInterval) {
    EXPECT_EQ(turbid_unit_value(0), 0x1p-33f);
    EXPECT_EQ(turbid_unit_value(0x80000000u), 0.5f + 0x1p-33f);
    EXPECT_LT(turbid_unit_value(0xFFFFFFFFu), 1.0f);
    EXPECT_EQ(turbid_unit_value(0xFFFFFFFFu), 0x1.fffffep-1f);
}

TEST(TurbidCordic, SineOfQ30AnglesIsQ30) {
    EXPECT_EQ(cordic_sin_q30(0), 0u);
    for (int i = 1; i <= 64; ++i) {
        const double angle = M_PI / 2 * i / 64;
        const auto q30 = static_cast<std::int32_t>(std::lround(angle * 0x1p30));
        EXPECT_NEAR(double(cordic_sin_q30(q30)), std::sin(angle) * 0x1p30, 0x1p30 * 0x1p-22) << angle;
    }
}

// de Wit cumulative fractions of the inclination for codes 0 to 5.
double de_wit_cdf(int code, double theta) {
    switch (code) {
        case 0: return 1.0 - std::cos(theta);
        case 1: return 2 * theta / M_PI + std::sin(2 * theta) / M_PI;
        case 2: return 2 * theta / M_PI - std::sin(2 * theta) / M_PI;
        case 3: return 2 * theta / M_PI - std::sin(4 * theta) / (2 * M_PI);
        case 4: return 2 * theta / M_PI + std::sin(4 * theta) / (2 * M_PI);
        default: return 2 * theta / M_PI;
    }
}

TEST(TurbidLeafAngleCdf, FollowsTheClosedFormsInFixedPoint) {
    for (std::uint32_t code = 1; code <= 4; ++code) EXPECT_EQ(leaf_angle_cdf_q32(code, 0), 0u) << code;
    EXPECT_EQ(leaf_angle_cdf_q32(3, 0x80000000u), 0x80000000u);
    EXPECT_EQ(leaf_angle_cdf_q32(4, 0x80000000u), 0x80000000u);
    EXPECT_EQ(leaf_angle_cdf_q32(1, 0xFFFFFFFFu), 0xFFFFFFFFu);
    EXPECT_NEAR(leaf_angle_cdf_q32(1, 0x80000000u), (0.5 + 1 / M_PI) * 0x1p32, 256);
    EXPECT_NEAR(leaf_angle_cdf_q32(2, 0x80000000u), (0.5 - 1 / M_PI) * 0x1p32, 256);
    for (std::uint32_t code = 1; code <= 4; ++code) {
        for (std::uint64_t a = 0; a <= 0xFFFFFFFFu; a += 0x01234567u) {
            const double theta = double(a) * 0x1p-32 * M_PI / 2;
            EXPECT_NEAR(double(leaf_angle_cdf_q32(code, std::uint32_t(a))), de_wit_cdf(code, theta) * 0x1p32, 256)
                << "code " << code << ", angle " << a;
        }
    }
}

// The first 2^13 normals of a stream: unit, upward, and with the share of
// inclinations in each of nine zenith bands and the share of azimuths in
// each of eight sectors that the distribution gives, to the stratification
// of that many points.
TEST(TurbidLeafNormal, DrawsEachDistributionOnTheUpperHemisphere) {
    constexpr int kCount = 1 << 13;
    constexpr double kTolerance = 3.0 / kCount;
    for (std::uint8_t code = 0; code <= 5; ++code) {
        std::vector<int> zenith(9, 0);
        std::vector<int> azimuth(8, 0);
        for (std::uint32_t c = 0; c < kCount; ++c) {
            const orvik::Vec3f n = sample_candidate_leaf_normal(code, c, 0x5EEDu);
            ASSERT_NEAR(orvik::dot(n, n), 1.0f, 1e-6f) << int(code);
            ASSERT_GE(n.z, 0.0f) << int(code);
            const double theta = std::acos(std::min(1.0f, n.z));
            const double phi = std::atan2(n.y, n.x) + (n.y < 0 ? 2 * M_PI : 0.0);
            ++zenith[std::min(8, int(theta / (M_PI / 18)))];
            ++azimuth[std::min(7, int(phi / (M_PI / 4)))];
        }
        for (int b = 0; b < 9; ++b) {
            const double expected = de_wit_cdf(code, (b + 1) * M_PI / 18) - de_wit_cdf(code, b * M_PI / 18);
            EXPECT_NEAR(double(zenith[b]) / kCount, expected, kTolerance) << "code " << int(code) << ", band " << b;
        }
        for (int s = 0; s < 8; ++s) EXPECT_NEAR(double(azimuth[s]) / kCount, 0.125, kTolerance) << int(code);
    }
}

// An owner planned around a subdivided sphere in its box, the box wider
// than the sphere in x, spherical leaves.
TurbidSamplingOwnerPlan sphere_owner(std::uint8_t leaf_angle_distribution = 0) {
    orvik::test::BoundaryRequest r(1, orvik::test::icosphere(2));
    orvik::turbid::TurbidComponent& c = r.domain.components[0];
    c.leaf_angle_distribution = leaf_angle_distribution;
    c.bounds_min = {1e30f, 1e30f, 1e30f};
    c.bounds_max = {-1e30f, -1e30f, -1e30f};
    for (std::size_t v = 0; v < r.mesh.vertices.size(); ++v) {
        c.bounds_min[v % 3] = std::min(c.bounds_min[v % 3], r.mesh.vertices[v]);
        c.bounds_max[v % 3] = std::max(c.bounds_max[v % 3], r.mesh.vertices[v]);
    }
    orvik::turbid::TurbidDomainRequestView v = r.view();
    v.sampling_revision = 1;
    v.descriptor.sample_budget = 16;
    v.descriptor.seed = 3;
    return std::move(orvik::turbid::plan_turbid_sampling(v).owners.at(0));
}

std::vector<TurbidSamplingCandidate> generate(const TurbidSamplingOwnerPlan& owner, std::uint32_t start,
                                              std::size_t n) {
    std::vector<TurbidSamplingCandidate> records(n, orvik::turbid::blank_turbid_candidate());
    generate_turbid_candidates(owner, start, records);
    return records;
}

bool same_bytes(const std::vector<TurbidSamplingCandidate>& a, const std::vector<TurbidSamplingCandidate>& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(a[0])) == 0;
}

TEST(TurbidCandidateGenerator, RecordsDependOnlyOnOwnerAndIndex) {
    const TurbidSamplingOwnerPlan owner = sphere_owner(3);
    constexpr std::size_t kCount = 3000;
    const std::vector<TurbidSamplingCandidate> reference = generate(owner, 0, kCount);

    // One record at a time, last first, on this thread only.
    std::vector<TurbidSamplingCandidate> backwards(kCount, orvik::turbid::blank_turbid_candidate());
    const TurbidCandidateStream stream = turbid_candidate_stream(owner);
    for (std::size_t i = kCount; i-- > 0;) turbid_sampling_candidates(stream, 0, i, backwards.data());
    EXPECT_TRUE(same_bytes(backwards, reference));

    for (const unsigned n : {1u, 3u, 8u}) {
        const orvik::test::DefaultThreadCount threads(n);
        EXPECT_TRUE(same_bytes(generate(owner, 0, kCount), reference)) << n << " threads";
    }

    // A later chunk holds the same candidates as the same indices of the
    // first.
    const std::vector<TurbidSamplingCandidate> later = generate(owner, 1000, 500);
    EXPECT_TRUE(same_bytes(later, {reference.begin() + 1000, reference.begin() + 1500}));
}

TEST(TurbidCandidateGenerator, AcceptsExactlyTheCandidatesInsideTheBoundary) {
    for (const std::uint8_t code : {0, 1, 4, 5}) {
        const TurbidSamplingOwnerPlan owner = sphere_owner(code);
        const orvik::turbid::TurbidComponent& c = owner.component;
        // Wrap-around: the chunk runs past the last 32-bit index into 0.
        const std::uint32_t start = 0xFFFFFFFFu - 499;
        const std::vector<TurbidSamplingCandidate> records = generate(owner, start, 1000);
        int accepted = 0;
        for (std::size_t i = 0; i < records.size(); ++i) {
            const TurbidSamplingCandidate& r = records[i];
            ASSERT_EQ(r.candidate_index, std::uint32_t(start + i));
            ASSERT_LE(r.status, 1u);  // the CPU transform never gives up
            for (int k = 0; k < 3; ++k) {
                ASSERT_GE(r.position[k], c.bounds_min[k]);
                ASSERT_LE(r.position[k], c.bounds_max[k]);
            }
            const orvik::Vec3f p = orvik::load_vec3(r.position);
            ASSERT_EQ(r.status == 1, owner.boundary.contains(p, c.closed_orientation)) << i;
            const orvik::Vec3f n = orvik::load_vec3(r.normal);
            if (r.status == 0) {
                ASSERT_TRUE(n.x == 0 && n.y == 0 && n.z == 1) << i;
            } else {
                ASSERT_NEAR(orvik::dot(n, n), 1.0f, 1e-6f);
                ++accepted;
            }
        }
        // The sphere fills pi/6 of its box (less for the polyhedron).
        EXPECT_NEAR(accepted / 1000.0, M_PI / 6, 0.03) << int(code);
    }
}

TEST(TurbidCandidateGenerator, RunsTheSharedSamplerAsTheEmbreeExecutor) {
    orvik::test::BoundaryRequest r(2, orvik::test::cube());
    orvik::turbid::TurbidDomainRequestView v = r.view();
    v.sampling_revision = 1;
    v.descriptor.sample_budget = 64;
    const orvik::turbid::TurbidSamplePool pool = run_turbid_sampling(v);
    EXPECT_EQ(pool.backend, orvik::kNativeBackendEmbree);
    EXPECT_EQ(pool.executor, "embree.cpp.turbid_sampling");
    EXPECT_EQ(pool.native, 1);
    EXPECT_EQ(pool.samples.size(), 128u);
    // The cube fills its box: the first chunk holds both budgets.
    EXPECT_EQ(pool.candidates_tested, (std::vector<std::uint32_t>{256, 256}));
    // Owners differ in stream, so their first positions differ.
    EXPECT_NE(std::memcmp(pool.samples[0].position, pool.samples[64].position, 12), 0);
}

}  // namespace
