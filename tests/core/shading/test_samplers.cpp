// Samplers of the transport kernels against their densities (chi-square):
// Henyey-Greenstein scattering, cosine-weighted directions and points on a
// triangle; and the phase function's values.
#include "core/shading/phase.h"
#include "core/shading/sampling.h"
#include "tests/support/chi2.h"

#include <gtest/gtest.h>

#include <cmath>
#include <utility>

namespace orvik {
namespace {

// Family significance 1% over the chi-square tests of this file: 5 phase
// cases, 2 cosine normals, 1 triangle.
using orvik::test::kChi2Alpha;
constexpr int kSamplerTests = 8;
constexpr int64_t kSamples = 200000;

// (cos theta, phi) of unit w in the frame make_frame(n).
std::pair<double, double> cos_phi_about(Vec3f n, Vec3f w) {
    const Vec3f local = make_frame(n).to_local(w);
    double phi = std::atan2(local.y, local.x);
    if (phi < 0.0) phi += 2.0 * M_PI;
    return {std::fmax(-1.0, std::fmin(1.0, local.z)), phi};
}

TEST(HenyeyGreenstein, SamplingMatchesThePhaseFunction) {
    // 40 x 20 cells of (cos theta, phi): about 250 per cell when isotropic.
    const test::Chi2Grid grid{-1.0, 1.0, 40, 0.0, 2.0 * M_PI, 20};
    struct Case {
        float g;
        Vec3f d;
    };
    const Case cases[] = {
        {0.0f, {0.0f, 0.0f, 1.0f}},
        {0.3f, normalize(Vec3f{0.2f, -0.5f, 0.8f})},
        {-0.6f, normalize(Vec3f{-0.9f, 0.1f, 0.2f})},
        {0.85f, normalize(Vec3f{0.0f, 0.3f, -1.0f})},
        {-0.8f, {1.0f, 0.0f, 0.0f}},
    };
    for (const Case& c : cases) {
        Pcg32 rng;
        rng.seed(71, 3);
        const auto r = test::chi2_sampler_test(
            grid, kSamples,
            [&] {
                const double u_cos = rng.next_float();
                const float u_phi = rng.next_float();
                return cos_phi_about(c.d, sample_henyey_greenstein(c.d, static_cast<double>(c.g), u_cos, u_phi));
            },
            [&](double mu, double) { return henyey_greenstein_pdf(static_cast<double>(c.g), mu); }, kChi2Alpha,
            kSamplerTests);
        EXPECT_TRUE(r.passed) << "g " << c.g << ": " << r.summary;
    }
}

TEST(HenyeyGreenstein, ValuesAndPrecisions) {
    // Isotropic: 1 / (4 pi) everywhere.
    EXPECT_NEAR(henyey_greenstein(0.0, 0.3), 1.0 / (4.0 * M_PI), 1e-8);
    struct Case {
        double g, mu, expected;
    };
    // (1 - g^2) / (4 pi (1 + g^2 - 2 g mu)^1.5)
    const Case cases[] = {
        {0.5, 1.0, 0.75 / (4.0 * M_PI * 0.125)},     // forward peak
        {0.5, -1.0, 0.75 / (4.0 * M_PI * 3.375)},    // backscatter
        {-0.5, -1.0, 0.75 / (4.0 * M_PI * 0.125)},   // negative g peaks backwards
        {0.8, 0.0, 0.36 / (4.0 * M_PI * std::pow(1.64, 1.5))},
    };
    // 4 pi enters as a float in either precision: 3e-8 relative.
    for (const Case& c : cases) {
        EXPECT_NEAR(henyey_greenstein(c.g, c.mu), c.expected, 1e-7 * c.expected) << c.g << " " << c.mu;
        EXPECT_NEAR(henyey_greenstein(static_cast<float>(c.g), static_cast<float>(c.mu)), c.expected,
                    1e-6 * c.expected);
    }
    // |g| = 1 stays finite (the denominator's floor) instead of dividing by zero.
    EXPECT_TRUE(std::isfinite(henyey_greenstein(1.0f, 1.0f)));
    // The sampled cosine spans [-1, 1] at the ends of u.
    for (const double g : {-0.7, 0.0, 0.7}) {
        EXPECT_NEAR(sample_henyey_greenstein_cosine(g, 0.0), -1.0, 1e-12) << g;
        EXPECT_NEAR(sample_henyey_greenstein_cosine(g, 1.0), 1.0, 1e-12) << g;
    }
}

TEST(CosineDirection, SamplingMatchesItsDensity) {
    // 20 x 40 cells of (cos theta, phi) over the upper hemisphere of n.
    const test::Chi2Grid grid{0.0, 1.0, 20, 0.0, 2.0 * M_PI, 40};
    for (const Vec3f n : {Vec3f{0.0f, 0.0f, 1.0f}, normalize(Vec3f{0.7f, -0.2f, -0.4f})}) {
        Pcg32 rng;
        rng.seed(5, 11);
        const auto r = test::chi2_sampler_test(
            grid, kSamples, [&] { return cos_phi_about(n, draw_cosine_direction(n, rng)); },
            [](double c, double) { return static_cast<double>(cosine_hemisphere_pdf(static_cast<float>(c))); },
            kChi2Alpha, kSamplerTests);
        EXPECT_TRUE(r.passed) << r.summary;
    }
    EXPECT_EQ(cosine_hemisphere_pdf(-0.5f), 0.0f);
}

TEST(TrianglePoint, SamplingIsUniformOverTheTriangle) {
    // In (s, t) = (a + b, b / (a + b)) a uniform point has density 2 s, a
    // smooth function on the unit square where (a, b) would cut cells along
    // the diagonal.
    const test::Chi2Grid grid{0.0, 1.0, 25, 0.0, 1.0, 25};
    Pcg32 rng;
    rng.seed(9, 2);
    const auto r = test::chi2_sampler_test(
        grid, kSamples,
        [&] {
            const float u1 = rng.next_float();
            const float u2 = rng.next_float();
            const TrianglePoint p = sample_triangle(u1, u2);
            const double s = static_cast<double>(p.a) + p.b;
            return std::pair<double, double>{s, s > 0.0 ? p.b / s : 0.0};
        },
        [](double s, double) { return 2.0 * s; }, kChi2Alpha, kSamplerTests);
    EXPECT_TRUE(r.passed) << r.summary;

    // Barycentric weights land on the vertices and the density is 1 / area.
    const Vec3f v0{1, 0, 0}, v1{3, 0, 0}, v2{1, 4, 0};
    EXPECT_EQ(triangle_position(v0, v1, v2, sample_triangle(0.0f, 0.0f)).x, 1.0f);
    const Vec3f folded = triangle_position(v0, v1, v2, sample_triangle(0.75f, 0.5f));
    EXPECT_FLOAT_EQ(folded.x, 1.5f);  // (0.25, 0.5) after the fold
    EXPECT_FLOAT_EQ(folded.y, 2.0f);
    EXPECT_FLOAT_EQ(triangle_pdf(4.0f), 0.25f);
    EXPECT_EQ(triangle_pdf(0.0f), 0.0f);
}

}  // namespace
}  // namespace orvik
