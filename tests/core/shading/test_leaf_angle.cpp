#include "core/shading/leaf_angle.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>

#include "core/leaf_projection.h"
#include "tests/support/chi2.h"

namespace {

using orvik::Pcg32;
using orvik::Vec3f;

// Family significance 1% over the chi-square tests of this file: 6 leaf
// types, 6 types x 2 ray directions for the projected sampler.
using orvik::test::kChi2Alpha;
constexpr int kLeafAngleTests = 18;
// 2e5 samples over 30 x 24 cells of (theta, phi): about 280 per cell.
constexpr int64_t kLeafAngleSamples = 200000;
const orvik::test::Chi2Grid kGrid{0.0, 0.5 * M_PI, 30, 0.0, 2.0 * M_PI, 24};

std::pair<double, double> zenith_azimuth(Vec3f n) {
    double phi = std::atan2(n.y, n.x);
    phi = phi < 0.0 ? phi + 2.0 * M_PI : phi;
    return {std::acos(std::min(1.0f, std::max(-1.0f, n.z))), phi};
}

// A state from which next_u32 returns 0xFFFFFFFF, so next_float returns 1.0:
// rotation 0 (top five bits clear) and bits 27..58 of old ^ (old >> 18) all
// set, solved bit by bit from the top.
uint64_t state_giving_all_ones() {
    uint64_t old = 0;
    for (int b = 58; b >= 27; --b) {
        const uint64_t above = (b + 18 <= 63) ? (old >> (b + 18)) & 1u : 0u;
        old |= (1u ^ above) << b;
    }
    return old;
}

TEST(LeafNormal, HelperStateDrawsExactlyOne) {
    Pcg32 rng;
    rng.state = state_giving_all_ones();
    EXPECT_EQ(rng.next_u32(), 0xFFFFFFFFu);
    rng.state = state_giving_all_ones();
    EXPECT_EQ(rng.next_float(), 1.0f);
}

TEST(LeafNormal, EveryTypeFollowsItsInclinationDensity) {
    for (int type = 0; type < orvik::kLeafAngleTypeCount; ++type) {
        Pcg32 rng;
        rng.seed(1000 + type, 3);
        const auto r = orvik::test::chi2_sampler_test(
            kGrid, kLeafAngleSamples, [&] { return zenith_azimuth(orvik::sample_leaf_normal(type, rng)); },
            [type](double theta, double) { return orvik::leaf_inclination_density(type, theta) / (2.0 * M_PI); },
            kChi2Alpha, kLeafAngleTests);
        EXPECT_TRUE(r.passed) << "type " << type << ": " << r.summary;
    }
}

TEST(LeafNormal, MeanVerticalComponentOfEachType) {
    // E|n_z| = integral of cos t f(t): spherical 1/2, planophile 8/(3 pi),
    // erectophile 4/(3 pi), plagiophile 32/(15 pi), extremophile 28/(15 pi),
    // uniform 2/pi. 2e5 samples: standard error below 7e-4; 4e-3 is over 5
    // standard errors.
    const double expected[] = {0.5,       8.0 / (3 * M_PI), 4.0 / (3 * M_PI), 32.0 / (15 * M_PI), 28.0 / (15 * M_PI),
                               2.0 / M_PI};
    for (int type = 0; type < 6; ++type) {
        Pcg32 rng;
        rng.seed(2000 + type, 5);
        double sum = 0.0;
        for (int64_t i = 0; i < kLeafAngleSamples; ++i) {
            sum += std::fabs(orvik::sample_leaf_normal(type, rng).z);
        }
        EXPECT_NEAR(sum / kLeafAngleSamples, expected[type], 4e-3) << "type " << type;
    }
}

TEST(LeafNormal, DrawsAFixedNumberOfNumbersForTheAnalyticTypes) {
    for (const int type : {0, 5}) {
        Pcg32 rng;
        rng.seed(9, 9);
        Pcg32 reference = rng;
        orvik::sample_leaf_normal(type, rng);
        reference.next_u32();
        reference.next_u32();
        EXPECT_EQ(rng.state, reference.state) << type;
    }
}

TEST(LeafNormal, SphericalZenithOfOneIsThePole) {
    Pcg32 rng;
    rng.state = state_giving_all_ones();
    const Vec3f n = orvik::sample_leaf_normal(0, rng);
    EXPECT_EQ(n.x, 0.0f);
    EXPECT_EQ(n.y, 0.0f);
    EXPECT_EQ(n.z, 1.0f);
}

TEST(ProjectedLeafNormal, FollowsTheAreaSeenAlongTheRay) {
    const Vec3f rays[] = {Vec3f{0, 0, -1}, orvik::normalize(Vec3f{0.8f, 0.3f, -0.5f})};
    for (int type = 0; type < orvik::kLeafAngleTypeCount; ++type) {
        const auto medium = orvik::make_vegetation_medium(1.0f, type, 1, 0.1f, orvik::leaf_projection_table());
        for (const Vec3f d : rays) {
            // The density |d . n| f(theta) / (2 pi) integrates to G(d).
            const double g = orvik::leaf_projection_g(type, std::acos(std::fabs(d.z)));
            Pcg32 rng;
            rng.seed(3000 + type, 11);
            const auto r = orvik::test::chi2_sampler_test(
                kGrid, kLeafAngleSamples,
                [&] { return zenith_azimuth(orvik::sample_projected_leaf_normal(medium, d, rng).normal); },
                [&](double theta, double phi) {
                    const double n[3] = {std::cos(phi) * std::sin(theta), std::sin(phi) * std::sin(theta),
                                         std::cos(theta)};
                    const double proj = std::fabs(d.x * n[0] + d.y * n[1] + d.z * n[2]);
                    return proj * orvik::leaf_inclination_density(type, theta) / (2.0 * M_PI) / g;
                },
                kChi2Alpha, kLeafAngleTests);
            EXPECT_TRUE(r.passed) << "type " << type << " ray z " << d.z << ": " << r.summary;
        }
    }
}

TEST(ProjectedLeafNormal, FacingIsTurnedAgainstTheRay) {
    const auto medium = orvik::make_vegetation_medium(1.0f, 0, 1, 0.1f, orvik::leaf_projection_table());
    // The first draw of 1.0 makes the spherical normal (0, 0, 1); |d . n| = 1
    // accepts it for any second draw.
    Pcg32 rng;
    rng.state = state_giving_all_ones();
    const auto down = orvik::sample_projected_leaf_normal(medium, Vec3f{0, 0, -1}, rng);
    EXPECT_EQ(down.flipped, 0);
    EXPECT_EQ(down.normal.z, 1.0f);
    EXPECT_EQ(down.facing.z, 1.0f);

    rng.state = state_giving_all_ones();
    const auto up = orvik::sample_projected_leaf_normal(medium, Vec3f{0, 0, 1}, rng);
    EXPECT_EQ(up.flipped, 1);
    EXPECT_EQ(up.normal.z, 1.0f);
    EXPECT_EQ(up.facing.z, -1.0f);

    // Any sample faces against the ray.
    rng.seed(5, 5);
    const Vec3f d = orvik::normalize(Vec3f{0.3f, -0.2f, 0.9f});
    for (int i = 0; i < 1000; ++i) {
        const auto s = orvik::sample_projected_leaf_normal(medium, d, rng);
        EXPECT_LE(orvik::dot(s.facing, d), 0.0f);
    }
}

}  // namespace
