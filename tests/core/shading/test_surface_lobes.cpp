// Scattering lobes of the registered Surface models: values, densities,
// sampling (chi-square), energy (white furnace) and reciprocity.
#include "core/shading/pcg32.h"
#include "core/shading/surface_lobes.h"
#include "tests/support/chi2.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numeric>
#include <string>
#include <vector>

namespace orvik {
namespace {

// Family significance 1% over the chi-square tests of this file.
using orvik::test::kChi2Alpha;
constexpr int kLobeTests = 7;

Vec3f from_z_phi(double z, double phi) {
    const double s = std::sqrt(std::max(0.0, 1.0 - z * z));
    return Vec3f{static_cast<float>(s * std::cos(phi)), static_cast<float>(s * std::sin(phi)), static_cast<float>(z)};
}

Vec3f from_angles(float theta, float phi) { return from_z_phi(std::cos(theta), phi); }

LobeState lobe(std::initializer_list<float> params, std::uint8_t side = 0) {
    LobeState s;
    int i = 0;
    for (float p : params) s.params[i++] = p;
    s.valid = 1;
    s.side = side;
    return s;
}

float lobe_value(std::uint32_t model, LobeState s, Vec3f wi, Vec3f wo) {
    s.first = wi;
    s.second = wo;
    return evaluate_field_lobe(model, s);
}

float pdf(std::uint32_t model, LobeState s, Vec3f wi, Vec3f wo) {
    s.first = wi;
    s.second = wo;
    return field_lobe_pdf(model, s);
}

LobeSample draw(std::uint32_t model, LobeState s, Vec3f wi, Pcg32& rng) {
    s.first = wi;
    const float u0 = rng.next_float();
    const float u1 = rng.next_float();
    const float u2 = rng.next_float();
    s.second = Vec3f{u0, u1, u2};
    return sample_field_lobe(model, s);
}

TEST(SurfaceModel, BuiltinCodes) {
    EXPECT_EQ(builtin_surface_model(kSurfaceLambertianId), 1);
    EXPECT_EQ(builtin_surface_model(kSurfaceDiffuseTransmitterId), 3);
    EXPECT_EQ(builtin_surface_model(kSurfaceRpvId), 4);
    EXPECT_EQ(builtin_surface_model(kSurfaceWaterId), 5);
    EXPECT_EQ(builtin_surface_model(kNoSurfaceModelId), 0);
    EXPECT_EQ(builtin_surface_model(12345u), 0);
}

TEST(SurfaceLobes, LambertianAndDiffuseTransmitterValues) {
    const Vec3f up = from_angles(0.4f, 1.0f);
    const Vec3f up2 = from_angles(1.1f, 4.0f);
    const Vec3f down{0.3f, 0.0f, -std::sqrt(1.0f - 0.09f)};
    const LobeState lambert = lobe({0.3f});
    EXPECT_FLOAT_EQ(lobe_value(kSurfaceLambertianId, lambert, up, up2), 0.3f / kPiF);
    EXPECT_EQ(lobe_value(kSurfaceLambertianId, lambert, up, down), 0.0f);
    EXPECT_EQ(lobe_value(kSurfaceLambertianId, lambert, down, up), 0.0f);
    LobeState invalid = lambert;
    invalid.valid = 0;
    EXPECT_EQ(lobe_value(kSurfaceLambertianId, invalid, up, up2), 0.0f);

    const LobeState front = lobe({0.2f, 0.4f, 0.3f}, 0);
    const LobeState back = lobe({0.2f, 0.4f, 0.3f}, 1);
    EXPECT_FLOAT_EQ(lobe_value(kSurfaceDiffuseTransmitterId, front, up, up2), 0.2f * kInvPiF);
    EXPECT_FLOAT_EQ(lobe_value(kSurfaceDiffuseTransmitterId, back, up, up2), 0.4f * kInvPiF);
    EXPECT_FLOAT_EQ(lobe_value(kSurfaceDiffuseTransmitterId, front, up, down), 0.3f * kInvPiF);
    EXPECT_EQ(lobe_value(kSurfaceDiffuseTransmitterId, front, down, up), 0.0f);
    EXPECT_EQ(lobe_value(12345u, front, up, up2), 0.0f);
}

// A constant RPV (k = 1, Theta = 0, rho_c = 1) is a Lambertian of rho0: its
// value is rho0 / pi, not rho0, so that it reflects rho0 of the incident flux.
TEST(SurfaceLobes, ConstantRpvIsALambertianOfRho0) {
    const LobeState rpv = lobe({0.6f, 1.0f, 0.0f, 1.0f});
    for (float ti : {0.0f, 0.5f, 1.2f}) {
        for (float tv : {0.1f, 0.9f, 1.5f}) {
            EXPECT_NEAR(lobe_value(kSurfaceRpvId, rpv, from_angles(ti, 0.3f), from_angles(tv, 2.0f)), 0.6f * kInvPiF,
                        1e-6f);
        }
    }
    EXPECT_EQ(lobe_value(kSurfaceRpvId, rpv, from_angles(0.2f, 0), Vec3f{0, 0, -1}), 0.0f);
}

TEST(SurfaceLobes, RpvIsReciprocal) {
    // The parameters of a typical vegetation fit, with a hotspot.
    const LobeState rpv = lobe({0.3f, 0.8f, -0.1f, 0.3f});
    Pcg32 rng;
    rng.seed(11, 3);
    for (int i = 0; i < 200; ++i) {
        const Vec3f a = from_z_phi(0.05 + 0.95 * rng.next_float(), 6.283 * rng.next_float());
        const Vec3f b = from_z_phi(0.05 + 0.95 * rng.next_float(), 6.283 * rng.next_float());
        const float ab = lobe_value(kSurfaceRpvId, rpv, a, b);
        EXPECT_GT(ab, 0.0f);
        EXPECT_NEAR(lobe_value(kSurfaceRpvId, rpv, b, a), ab, 1e-5f * ab);
    }
}

// Returns the directional albedo int f(wi, wo) |wo.z| dwo, estimated with the
// lobe's own sampler from `samples` draws of a fixed seed.
double albedo(std::uint32_t model, const LobeState& s, Vec3f wi, int samples) {
    Pcg32 rng;
    rng.seed(7, 1);
    double sum = 0.0;
    for (int i = 0; i < samples; ++i) {
        const LobeSample d = draw(model, s, wi, rng);
        if (!d.valid) continue;
        sum += lobe_value(model, s, wi, d.direction) * std::fabs(d.direction.z) / d.pdf;
    }
    return sum / samples;
}

// White furnace: the directional albedo of each lobe equals its reflectance
// (plus transmittance) where the model is exact, and never exceeds 1.
TEST(SurfaceLobes, WhiteFurnace) {
    // 100000 draws: for the exact lobes the weight f cos / pdf is constant,
    // so the estimate is exact up to rounding; for RPV and water the Monte
    // Carlo error is below 0.5% (their weights vary by a few times).
    constexpr int kSamples = 100000;
    struct Case {
        std::string name;
        std::uint32_t model;
        LobeState state;
        double expected;  // < 0: only bounded by 1
    };
    const Case cases[] = {
        {"lambertian 1", kSurfaceLambertianId, lobe({1.0f}), 1.0},
        {"lambertian 0.3", kSurfaceLambertianId, lobe({0.3f}), 0.3},
        {"transmitter front", kSurfaceDiffuseTransmitterId, lobe({0.5f, 0.2f, 0.5f}, 0), 1.0},
        {"transmitter back", kSurfaceDiffuseTransmitterId, lobe({0.5f, 0.2f, 0.5f}, 1), 0.7},
        {"rpv constant", kSurfaceRpvId, lobe({1.0f, 1.0f, 0.0f, 1.0f}), 1.0},
        {"rpv vegetation", kSurfaceRpvId, lobe({0.3f, 0.8f, -0.1f, 0.3f}), -1.0},
        {"rpv bright soil", kSurfaceRpvId, lobe({0.35f, 1.2f, -0.3f, 0.0f}), -1.0},
        {"water smooth", kSurfaceWaterId, lobe({0.0f, 1.34f, 0.003f, 0.005f}), -1.0},
        {"water rough", kSurfaceWaterId, lobe({0.0f, 1.34f, 0.05f, 0.08f}), -1.0},
    };
    for (const Case& c : cases) {
        for (float theta : {0.0f, 0.6f, 1.2f, 1.45f}) {
            const double a = albedo(c.model, c.state, from_angles(theta, 0.7f), kSamples);
            if (c.expected >= 0.0) {
                EXPECT_NEAR(a, c.expected, 1e-4) << c.name << " theta " << theta;
            } else {
                EXPECT_LE(a, 1.0) << c.name << " theta " << theta;
                EXPECT_GT(a, 0.0) << c.name << " theta " << theta;
            }
        }
    }
}

// Returns the integral of the lobe's pdf over the sphere by the midpoint rule
// in (z, phi) (dw = dz dphi), 400 x 400 cells.
double pdf_integral(std::uint32_t model, const LobeState& s, Vec3f wi) {
    constexpr int kN = 400;
    double sum = 0.0;
    for (int i = 0; i < kN; ++i) {
        const double z = -1.0 + (i + 0.5) * 2.0 / kN;
        for (int j = 0; j < kN; ++j) {
            sum += pdf(model, s, wi, from_z_phi(z, (j + 0.5) * 2.0 * M_PI / kN));
        }
    }
    return sum * (2.0 / kN) * (2.0 * M_PI / kN);
}

TEST(SurfaceLobes, DensitiesIntegrateToOne) {
    const Vec3f wi = from_angles(0.5f, 0.2f);
    // Midpoint rule error on the cosine density is below 1e-4 at 400 cells.
    EXPECT_NEAR(pdf_integral(kSurfaceLambertianId, lobe({0.5f}), wi), 1.0, 1e-4);
    EXPECT_NEAR(pdf_integral(kSurfaceRpvId, lobe({0.3f, 0.8f, -0.1f, 0.3f}), wi), 1.0, 1e-4);
    EXPECT_NEAR(pdf_integral(kSurfaceDiffuseTransmitterId, lobe({0.2f, 0.1f, 0.6f}), wi), 1.0, 1e-4);
    // Water: reflections about microfacets facing away from wi, or sent below
    // the horizon, are lost, so its density integrates to slightly less.
    const double water = pdf_integral(kSurfaceWaterId, lobe({0.1f, 1.34f, 0.05f, 0.08f}), wi);
    EXPECT_LE(water, 1.0 + 1e-3);
    EXPECT_GT(water, 0.95);
}

// Draws `samples` directions and tests them against the lobe's pdf over
// (z, phi) in [-1, 1] x [0, 2 pi], with one extra cell for failed draws
// whose expected count is what the pdf leaves of 1.
orvik::test::Chi2Result chi2_lobe(std::uint32_t model, const LobeState& s, Vec3f wi, int samples) {
    const orvik::test::Chi2Grid grid{-1.0, 1.0, 20, 0.0, 2.0 * M_PI, 40};
    std::vector<double> observed(20 * 40 + 1, 0.0);
    Pcg32 rng;
    rng.seed(2024, 5);
    for (int i = 0; i < samples; ++i) {
        const LobeSample d = draw(model, s, wi, rng);
        if (!d.valid) {
            observed.back() += 1.0;
            continue;
        }
        double phi = std::atan2(d.direction.y, d.direction.x);
        if (phi < 0.0) phi += 2.0 * M_PI;
        const int cx = std::min(19, static_cast<int>((d.direction.z + 1.0) / 2.0 * 20));
        const int cy = std::min(39, static_cast<int>(phi / (2.0 * M_PI) * 40));
        observed[static_cast<size_t>(cy) * 20 + cx] += 1.0;
    }
    // Cell edges computed as -1 + 10 x 0.1 miss z = 0 by an ulp; snap them so
    // the densities cut at the horizon are integrated on the right side.
    std::vector<double> expected = orvik::test::expected_counts(grid, samples, [&](double z, double phi) {
        return pdf(model, s, wi, from_z_phi(std::fabs(z) < 1e-12 ? 0.0 : z, phi));
    });
    const double placed = std::accumulate(expected.begin(), expected.end(), 0.0);
    expected.push_back(std::max(0.0, samples - placed));
    return orvik::test::chi2_goodness_of_fit(observed, expected, kChi2Alpha, kLobeTests);
}

TEST(SurfaceLobes, SamplingMatchesTheDensity) {
    // 200000 draws into 801 cells: about 250 per populated cell.
    constexpr int kSamples = 200000;
    struct Case {
        std::string name;
        std::uint32_t model;
        LobeState state;
        Vec3f wi;
    };
    LobeState rotated = lobe({0.05f, 1.34f, 0.03f, 0.09f});
    rotated.orientation[0] = std::cos(0.7f);
    rotated.orientation[1] = std::sin(0.7f);
    const Case cases[] = {
        {"lambertian", kSurfaceLambertianId, lobe({0.5f}), from_angles(0.3f, 0.0f)},
        {"rpv", kSurfaceRpvId, lobe({0.3f, 0.8f, -0.1f, 0.3f}), from_angles(0.9f, 1.0f)},
        {"transmitter front", kSurfaceDiffuseTransmitterId, lobe({0.3f, 0.1f, 0.5f}, 0), from_angles(0.2f, 0.0f)},
        {"transmitter back", kSurfaceDiffuseTransmitterId, lobe({0.3f, 0.1f, 0.5f}, 1), from_angles(0.2f, 0.0f)},
        {"water isotropic", kSurfaceWaterId, lobe({0.1f, 1.34f, 0.04f, 0.04f}), from_angles(0.6f, 0.5f)},
        {"water rotated", kSurfaceWaterId, rotated, from_angles(1.0f, 2.0f)},
        {"water grazing", kSurfaceWaterId, lobe({0.0f, 1.5f, 0.08f, 0.02f}), from_angles(1.4f, 0.0f)},
    };
    for (const Case& c : cases) {
        const auto r = chi2_lobe(c.model, c.state, c.wi, kSamples);
        EXPECT_TRUE(r.passed) << c.name << ": " << r.summary;
    }
}

TEST(SurfaceLobes, SampledPdfMatchesThePdfFunction) {
    Pcg32 rng;
    rng.seed(3, 9);
    const LobeState water = lobe({0.1f, 1.34f, 0.04f, 0.06f});
    const LobeState trans = lobe({0.3f, 0.1f, 0.5f});
    const Vec3f wi = from_angles(0.7f, 1.0f);
    for (int i = 0; i < 1000; ++i) {
        const LobeSample w = draw(kSurfaceWaterId, water, wi, rng);
        if (w.valid) {
            EXPECT_NEAR(w.pdf, pdf(kSurfaceWaterId, water, wi, w.direction), 1e-4f * w.pdf);
        }
        const LobeSample t = draw(kSurfaceDiffuseTransmitterId, trans, wi, rng);
        ASSERT_TRUE(t.valid);
        EXPECT_NEAR(t.pdf, pdf(kSurfaceDiffuseTransmitterId, trans, wi, t.direction), 1e-6f);
    }
}

TEST(SurfaceLobes, DegenerateCases) {
    const Vec3f wi = from_angles(0.4f, 0.0f);
    // A black diffuse transmitter samples the normal with density 1.
    LobeState black = lobe({0.0f, 0.0f, 0.0f});
    black.first = wi;
    black.second = Vec3f{0.3f, 0.3f, 0.3f};
    const LobeSample b = sample_field_lobe(kSurfaceDiffuseTransmitterId, black);
    EXPECT_EQ(b.direction.z, 1.0f);
    EXPECT_EQ(b.pdf, 1.0f);
    EXPECT_TRUE(b.valid);

    // Water seen from below is black and cannot be sampled.
    LobeState below = lobe({0.5f, 1.34f, 0.02f, 0.02f}, 1);
    EXPECT_EQ(lobe_value(kSurfaceWaterId, below, wi, from_angles(0.4f, 3.14f)), 0.0f);
    below.first = wi;
    below.second = Vec3f{0.9f, 0.5f, 0.5f};
    EXPECT_FALSE(sample_field_lobe(kSurfaceWaterId, below).valid);

    // u1 = 1 is clamped before the logarithm: the slope stays finite.
    const float orientation[2] = {1.0f, 0.0f};
    const LobeSample s = water_sample(Vec3f{0, 0, 1}, 0.0f, 1.34f, 0.02f, 0.02f, orientation, 0.5f, 1.0f, 0.25f);
    EXPECT_TRUE(is_finite(s.direction));

    // Invalid water state: (0, 0, 1) with density 0; unknown model: default.
    LobeState invalid = lobe({0.5f, 1.34f, 0.02f, 0.02f});
    invalid.valid = 0;
    invalid.first = wi;
    EXPECT_FALSE(sample_field_lobe(kSurfaceWaterId, invalid).valid);
    EXPECT_FALSE(sample_field_lobe(99u, invalid).valid);
}

TEST(WaterFunctions, FresnelSlopesAndShadowing) {
    // Normal incidence ((n - 1) / (n + 1))^2, grazing 1, an index below 1 is
    // treated as 1 (no reflection).
    EXPECT_NEAR(fresnel_dielectric(1.0f, 1.5f), 0.04f, 1e-6f);
    EXPECT_NEAR(fresnel_dielectric(-1.0f, 1.5f), 0.04f, 1e-6f);
    EXPECT_NEAR(fresnel_dielectric(0.0f, 1.34f), 1.0f, 1e-6f);
    EXPECT_NEAR(fresnel_dielectric(0.7f, 0.5f), 0.0f, 1e-6f);

    // D is a density of projected microfacet area: int D(h) h.z dw = 1.
    const float orientation[2] = {0.6f, 0.8f};
    constexpr int kN = 600;
    double sum = 0.0;
    for (int i = 0; i < kN; ++i) {
        const double z = (i + 0.5) / kN;
        for (int j = 0; j < kN; ++j) {
            const Vec3f h = from_z_phi(z, (j + 0.5) * 2.0 * M_PI / kN);
            sum += anisotropic_slope_density(h, 0.05f, 0.02f, orientation) * h.z;
        }
    }
    EXPECT_NEAR(sum * (1.0 / kN) * (2.0 * M_PI / kN), 1.0, 1e-3);
    EXPECT_EQ(anisotropic_slope_density(Vec3f{0, 0, 1}, 0.0f, 0.02f, orientation), 0.0f);

    EXPECT_EQ(smith_g1(Vec3f{0, 0, 1}, 0.05f, 0.02f, orientation), 1.0f);
    EXPECT_EQ(smith_g1(Vec3f{1, 0, 0}, 0.05f, 0.02f, orientation), 0.0f);
    const float g = smith_g1(from_angles(1.4f, 0.0f), 0.05f, 0.02f, orientation);
    EXPECT_GT(g, 0.0f);
    EXPECT_LT(g, 1.0f);
    // Rougher along the view azimuth shadows more.
    const float along = smith_g1(from_angles(1.4f, std::atan2(0.8f, 0.6f)), 0.05f, 0.02f, orientation);
    const float across = smith_g1(from_angles(1.4f, std::atan2(0.8f, 0.6f) + 1.5708f), 0.05f, 0.02f, orientation);
    EXPECT_LT(along, across);

    EXPECT_EQ(water_diffuse_probability(0.0f, 1.34f), 0.0f);
    EXPECT_EQ(water_diffuse_probability(1e-4f, 1.34f), 0.05f);
    EXPECT_EQ(water_diffuse_probability(10.0f, 1.34f), 0.95f);
}

}  // namespace
}  // namespace orvik
