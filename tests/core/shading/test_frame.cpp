/*
 * Checks the local shading frame, the cosine-weighted hemisphere sampler and the trigonometric
 * helpers for directions in that frame. Frames are tested for axis-aligned and oblique normals by
 * their lengths, dot products and handedness. The sampler is tested as a distribution, by a
 * chi-square test over a fixed random stream, and then at the edges of its input square. The
 * helpers are tested mainly where a division or square root would otherwise break down.
 */
#include "core/shading/frame.h"

#include <gtest/gtest.h>

#include <cmath>

#include "core/shading/pcg32.h"
#include "tests/support/chi2.h"

namespace {

using orvik::Vec3f;

TEST(ShadingFrame, IsRightHandedAndOrthonormalAroundTheNormal) {
    const Vec3f normals[] = {{0, 0, 1}, {0, 0, -1}, {1, 0, 0}, {0, -1, 0}, {0.6f, 0.8f, 0}, {0.48f, -0.6f, 0.64f}};
    for (const Vec3f n : normals) {
        const auto f = orvik::make_frame(n);
        EXPECT_NEAR(orvik::length(f.tangent), 1.0f, 1e-6f);
        EXPECT_NEAR(orvik::length(f.bitangent), 1.0f, 1e-6f);
        EXPECT_NEAR(orvik::dot(f.tangent, n), 0.0f, 1e-6f);
        EXPECT_NEAR(orvik::dot(f.bitangent, n), 0.0f, 1e-6f);
        EXPECT_NEAR(orvik::dot(f.tangent, f.bitangent), 0.0f, 1e-6f);
        const Vec3f c = orvik::cross(f.tangent, f.bitangent);
        // +1 means right-handed; a left-handed frame would pass all the checks above and give -1
        // here.
        EXPECT_NEAR(orvik::dot(c, n), 1.0f, 1e-6f);
        const Vec3f up = f.to_world(Vec3f{0, 0, 1});
        EXPECT_NEAR(orvik::dot(up, n), 1.0f, 1e-6f);
    }
    const auto z = orvik::make_frame(Vec3f{0, 0, 1});
    EXPECT_EQ(z.tangent.x, 1.0f);
    EXPECT_EQ(z.bitangent.y, 1.0f);
}

TEST(CosineHemisphere, FollowsCosineOverPi) {
    // 1e6 samples over 20 x 40 cells of (cos theta, phi); the density in these
    // coordinates is cos(theta) / pi. Significance 1% for this one test.
    orvik::Pcg32 rng;
    rng.seed(7, 1);
    const auto r = orvik::test::chi2_sampler_test(
        orvik::test::Chi2Grid{0.0, 1.0, 20, 0.0, 2.0 * M_PI, 40}, 1000000,
        [&] {
            // Two separate statements fix the order of the draws, which function arguments would
            // leave unspecified.
            const float u1 = rng.next_float();
            const float u2 = rng.next_float();
            const Vec3f d = orvik::sample_cosine_hemisphere(u1, u2);
            double phi = std::atan2(d.y, d.x);
            // atan2 returns -pi to pi while the grid covers 0 to 2 pi, so -pi/2 becomes 3 pi/2.
            phi = phi < 0.0 ? phi + 2.0 * M_PI : phi;
            return std::pair{static_cast<double>(d.z), phi};
        },
        [](double mu, double) { return mu / M_PI; }, 0.01, 1);
    EXPECT_TRUE(r.passed) << r.summary;
}

TEST(CosineHemisphere, EndsOfTheUnitSquare) {
    const Vec3f pole = orvik::sample_cosine_hemisphere(0.0f, 0.3f);
    EXPECT_EQ(pole.z, 1.0f);
    // u1 = 1 reaches the horizon; the clamp keeps z real.
    const Vec3f rim = orvik::sample_cosine_hemisphere(1.0f, 0.125f);
    EXPECT_GE(rim.z, 0.0f);
    EXPECT_LT(rim.z, 1e-3f);
}

TEST(SphericalTrigonometry, GuardsAtThePoleAndTheHorizon) {
    EXPECT_EQ(orvik::tan_theta_from_cos(1e-7f), 0.0f);
    EXPECT_NEAR(orvik::tan_theta_from_cos(0.5f), std::sqrt(3.0f), 1e-6f);
    // 1 - 1.5 * 1.5 is negative, so an unguarded square root would give NaN.
    EXPECT_EQ(orvik::sin_theta_from_cos(1.5f), 0.0f);
    EXPECT_EQ(orvik::sin_phi(Vec3f{0, 0, 1}), 0.0f);
    EXPECT_EQ(orvik::cos_phi(Vec3f{0, 0, 1}), 1.0f);
    EXPECT_NEAR(orvik::cos_phi(Vec3f{0.6f, 0.0f, 0.8f}), 1.0f, 1e-6f);
    EXPECT_NEAR(orvik::sin_phi(Vec3f{0.0f, -0.6f, 0.8f}), -1.0f, 1e-6f);
}

}  // namespace
