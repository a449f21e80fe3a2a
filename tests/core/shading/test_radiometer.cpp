#include "core/shading/radiometer.h"

#include <gtest/gtest.h>

#include <cmath>

#include "tests/support/test_sensor.h"
#include "tests/support/test_values.h"

namespace {

using orvik::Pcg32;
using orvik::Vec3f;
using orvik::test::make_test_sensor;

using orvik::test::kDeg;

TEST(RadiometerDirection, OtherSensorsWeighOneAndDrawNothing) {
    const auto s = make_test_sensor(1, 4, 4, 1.0f);
    Pcg32 rng;
    rng.seed(1, 2);
    const Pcg32 before = rng;
    Vec3f d{9, 9, 9};
    EXPECT_EQ(orvik::sample_radiometer_direction(s, Vec3f{0, 0, 1}, rng, d), 1.0f);
    EXPECT_EQ(rng.state, before.state);
    EXPECT_EQ(d.x, 9.0f);
}

TEST(RadiometerDirection, ConeFarFromTheSunWeighsItsProjectedSolidAngle) {
    // A 20-degree cone looking down; the sun overhead cannot reach it.
    const float half = 10.0f * kDeg;
    const auto s = make_test_sensor(6, 1, 1, 2.0f * half);
    const float expected = 3.14159265f * std::sin(half) * std::sin(half);
    Pcg32 rng;
    rng.seed(3, 4);
    for (int i = 0; i < 1000; ++i) {
        Vec3f d;
        const float w = orvik::sample_radiometer_direction(s, Vec3f{0, 0, 1}, rng, d);
        ASSERT_LT(d.z, -std::cos(half) + 1e-6f);
        EXPECT_NEAR(w, expected, 1e-5f * expected);
    }
}

TEST(RadiometerDirection, SunInsideTheConeKeepsTheEstimateUnbiased) {
    // Cone of half angle 5 degrees looking up, the sun 2 degrees off its
    // axis. E[weight] = integral of cos over the cone = pi sin^2(half) for
    // any mixture; 4e5 samples hold the mean to well under 0.5% (the weights
    // lie between 0 and the cone-only weight 2 x pi sin^2(half)).
    const float half = 5.0f * kDeg;
    auto s = make_test_sensor(6, 1, 1, 2.0f * half);
    s.cam_xform[10] = -1.0f;  // camera -z -> world +z
    s.cam_xform[5] = -1.0f;   // keep the frame right-handed
    const Vec3f sun{std::sin(2.0f * kDeg), 0.0f, std::cos(2.0f * kDeg)};
    Pcg32 rng;
    rng.seed(5, 6);
    const int n = 400000;
    double sum = 0.0;
    int disk = 0;
    for (int i = 0; i < n; ++i) {
        Vec3f d;
        const float w = orvik::sample_radiometer_direction(s, sun, rng, d);
        sum += w;
        disk += orvik::dot(d, sun) >= orvik::kSunCosAngularRadius;
    }
    const double expected = M_PI * std::sin(half) * std::sin(half);
    EXPECT_NEAR(sum / n, expected, 5e-3 * expected);
    // Half the samples go to the disk (binomial, 0.5 +- 0.002 at 2.5 sigma).
    EXPECT_NEAR(static_cast<double>(disk) / n, 0.5, 2e-3);
}

TEST(RadiometerDirection, DirectionsOutsideTheConeWeighZero) {
    // Sun disk reaches the cone's rim: disk samples outside the cone get 0.
    const float half = 1.0f * kDeg;
    auto s = make_test_sensor(6, 1, 1, 2.0f * half);
    s.cam_xform[10] = -1.0f;
    s.cam_xform[5] = -1.0f;
    const float off = half + 0.2f * kDeg;  // the disk's radius is 0.27 degrees
    const Vec3f sun{std::sin(off), 0.0f, std::cos(off)};
    Vec3f d;
    int zero = 0;
    Pcg32 rng;
    rng.seed(8, 8);
    for (int i = 0; i < 2000; ++i) {
        const float w = orvik::sample_radiometer_direction(s, sun, rng, d);
        if (w == 0.0f) {
            ++zero;
            EXPECT_LT(d.z, std::cos(half));
        }
    }
    EXPECT_GT(zero, 0);
}

}  // namespace
