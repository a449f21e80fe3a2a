#include "models/finite_cylinder.h"
#include "tests/support/test_values.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

using namespace orvik::surface;

using orvik::test::kLBandHz;
constexpr float radius_m = 0.2f;
const Permittivity wood{15.79f, 5.95f};

float magnitude(ComplexF c) { return std::sqrt(norm2(c)); }

TEST(CylinderSeries, AxialIncidenceGivesZero) {
    const CylinderSeriesAmplitudes s = cylinder_series_amplitudes(kLBandHz, radius_m, wood, 1.5707964f, 0.3f);
    EXPECT_EQ(norm2(s.s1), 0.0f);
    EXPECT_EQ(norm2(s.s2), 0.0f);
    EXPECT_EQ(norm2(s.s3), 0.0f);
}

TEST(CylinderSeries, MirroredAzimuthFlipsOnlyTheCrossTerm) {
    for (float phi : {0.4f, 1.3f, 2.9f}) {
        const CylinderSeriesAmplitudes p = cylinder_series_amplitudes(kLBandHz, radius_m, wood, 0.35f, phi);
        const CylinderSeriesAmplitudes m = cylinder_series_amplitudes(kLBandHz, radius_m, wood, 0.35f, -phi);
        EXPECT_EQ(p.s1.re, m.s1.re);
        EXPECT_EQ(p.s1.im, m.s1.im);
        EXPECT_EQ(p.s2.re, m.s2.re);
        EXPECT_EQ(p.s2.im, m.s2.im);
        EXPECT_EQ(p.s3.re, -m.s3.re);
        EXPECT_EQ(p.s3.im, -m.s3.im);
        EXPECT_GT(magnitude(p.s3), 0.0f);
    }
}

TEST(CylinderSeries, ScatteringVanishesWithoutContrastAndIsFirstOrderInIt) {
    // A cylinder of free space scatters nothing: relative to the wood value
    // only float noise of the Bessel tables is left (1e-5).
    const CylinderSeriesAmplitudes wood_s = cylinder_series_amplitudes(kLBandHz, radius_m, wood, 0.35f, 1.0f);
    const CylinderSeriesAmplitudes air = cylinder_series_amplitudes(kLBandHz, radius_m, {1.0f, 0.0f}, 0.35f, 1.0f);
    EXPECT_LT(magnitude(air.s1), 1e-5f * magnitude(wood_s.s1));
    EXPECT_LT(magnitude(air.s2), 1e-5f * magnitude(wood_s.s2));
    // Weak contrasts scatter in proportion to (eps - 1) (Born limit). The
    // limit needs a phase shift k r (sqrt(eps) - 1) far below 1, hence the
    // 5 cm radius; the second-order term then moves the ratio of contrasts
    // 1e-2 and 5e-3 from 2 by about 1 %.
    const CylinderSeriesAmplitudes a = cylinder_series_amplitudes(kLBandHz, 0.05f, {1.005f, 0.0f}, 0.35f, 1.0f);
    const CylinderSeriesAmplitudes b = cylinder_series_amplitudes(kLBandHz, 0.05f, {1.01f, 0.0f}, 0.35f, 1.0f);
    EXPECT_NEAR(magnitude(b.s1) / magnitude(a.s1), 2.0f, 0.02f);
    EXPECT_NEAR(magnitude(b.s2) / magnitude(a.s2), 2.0f, 0.02f);
}

// Thin trunks and paths close to the axis have a small outside argument, where
// the upward recurrence of Y overflows float at high orders; those orders
// used to turn the whole series into NaN.
TEST(CylinderSeries, SmallOutsideArgumentsStayFinite) {
    const struct {
        float radius_m;
        float angle;
    } cases[] = {{0.02f, 0.35f}, {0.01f, 0.0f}, {0.2f, 1.4f}, {0.2f, 1.5707f}};
    for (const auto& c : cases) {
        const CylinderSeriesAmplitudes s = cylinder_series_amplitudes(kLBandHz, c.radius_m, wood, c.angle, 1.0f);
        EXPECT_TRUE(std::isfinite(norm2(s.s1)) && std::isfinite(norm2(s.s2)) && std::isfinite(norm2(s.s3)))
            << c.radius_m << " " << c.angle;
        EXPECT_GT(norm2(s.s1), 0.0f);
    }
    // The thin cylinder is still first order in a weak contrast (phase shift
    // 3e-3), within 0.5 %.
    const CylinderSeriesAmplitudes a = cylinder_series_amplitudes(kLBandHz, 0.02f, {1.01f, 0.0f}, 0.35f, 1.0f);
    const CylinderSeriesAmplitudes b = cylinder_series_amplitudes(kLBandHz, 0.02f, {1.02f, 0.0f}, 0.35f, 1.0f);
    EXPECT_NEAR(magnitude(b.s1) / magnitude(a.s1), 2.0f, 0.01f);
}

TEST(CylinderLengthFactor, OneInsideTheSpecularConeSincOutside) {
    EXPECT_EQ(cylinder_length_factor(kLBandHz, 0.0f, 10.0f), 1.0f);
    EXPECT_EQ(cylinder_length_factor(kLBandHz, 0.0099f, 10.0f), 1.0f);
    const float x = kLBandHz * 6.2831855f / 2.998e8f * 0.01f * 10.0f * 0.5f;
    EXPECT_FLOAT_EQ(cylinder_length_factor(kLBandHz, 0.01f, 10.0f), std::sin(x) / x);
    EXPECT_FLOAT_EQ(cylinder_length_factor(kLBandHz, -0.01f, 10.0f), std::sin(x) / x);
}

TEST(CylinderScatteringMatrix, ScalesWithLengthOnTheSpecularCone) {
    // Vertical axis; incident and scattered directions share the polar angle,
    // so a.k2 = a.k1 and the matrix grows linearly with the length.
    const float polar = 2.2f;
    auto matrix = [&](float length) {
        return cylinder_scattering_matrix(polar, 0.0f, polar, 2.0f, 0.0f, 0.0f, kLBandHz, radius_m, length, wood);
    };
    const CylinderScatteringMatrix one = matrix(5.0f);
    const CylinderScatteringMatrix two = matrix(10.0f);
    ASSERT_GT(magnitude(one.hh), 0.0f);
    EXPECT_NEAR(magnitude(two.hh), 2.0f * magnitude(one.hh), 1e-5f * magnitude(two.hh));
    EXPECT_NEAR(magnitude(two.vv), 2.0f * magnitude(one.vv), 1e-5f * magnitude(two.vv));
    // Off the cone the sinc factor reduces it below linear growth.
    const CylinderScatteringMatrix off5 =
        cylinder_scattering_matrix(polar, 0.0f, 2.6f, 2.0f, 0.0f, 0.0f, kLBandHz, radius_m, 5.0f, wood);
    const CylinderScatteringMatrix off10 =
        cylinder_scattering_matrix(polar, 0.0f, 2.6f, 2.0f, 0.0f, 0.0f, kLBandHz, radius_m, 10.0f, wood);
    EXPECT_LT(magnitude(off10.hh), 1.9f * magnitude(off5.hh));
}

TEST(CylinderScatteringMatrix, VerticalCylinderKeepsPolarisationsInItsPlane) {
    // Vertical axis, incident and scattered directions in one vertical plane
    // through the axis (azimuth difference pi, so the series azimuth is 0):
    // the cross term vanishes and so do the cross-polarised elements.
    const CylinderScatteringMatrix s =
        cylinder_scattering_matrix(2.2f, 0.0f, 2.5f, 3.1415927f, 0.0f, 0.0f, kLBandHz, radius_m, 10.0f, wood);
    const float co = magnitude(s.hh) + magnitude(s.vv);
    ASSERT_GT(co, 0.0f);
    EXPECT_LT(magnitude(s.hv), 1e-4f * co);
    EXPECT_LT(magnitude(s.vh), 1e-4f * co);
}

}  // namespace
