#include "models/soil_dielectric.h"
#include "tests/support/test_values.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>

namespace {

using namespace orvik::surface;

using orvik::test::kLBandHz;

// Fresnel reflectivities in double with std::complex, as an independent check
// of the single-precision branch handling.
FresnelReflectivities fresnel_reference(double mu, std::complex<double> e) {
    const std::complex<double> q = std::sqrt(e - (1.0 - mu * mu));
    return {float(std::norm((mu - q) / (mu + q))), float(std::norm((e * mu - q) / (e * mu + q)))};
}

TEST(Fresnel, MatchesADoubleReferenceForEitherLossSign) {
    const Permittivity soils[] = {{12.961f, 1.098f}, {3.0f, 0.05f}, {15.79f, 5.95f}, {80.0f, 40.0f}};
    for (const Permittivity& e : soils) {
        for (float mu : {1.0f, 0.8f, 0.5f, 0.1f, 0.001f}) {
            const FresnelReflectivities ref = fresnel_reference(mu, {e.real, -e.loss});
            const FresnelReflectivities neg = fresnel_reflectivities(mu, {e.real, -e.loss});
            const FresnelReflectivities pos = fresnel_reflectivities(mu, {e.real, e.loss});
            // 1e-5 absolute: a handful of float roundings on values below 1.
            EXPECT_NEAR(neg.h, ref.h, 1e-5) << e.real << " mu " << mu;
            EXPECT_NEAR(neg.v, ref.v, 1e-5) << e.real << " mu " << mu;
            EXPECT_EQ(pos.h, neg.h);
            EXPECT_EQ(pos.v, neg.v);
        }
    }
}

TEST(Fresnel, NormalAndGrazingIncidence) {
    const FresnelReflectivities n = fresnel_reflectivities(1.0f, {12.961f, -1.098f});
    EXPECT_EQ(n.h, n.v);
    const FresnelReflectivities g = fresnel_reflectivities(0.0f, {12.961f, -1.098f});
    EXPECT_FLOAT_EQ(g.h, 1.0f);
    EXPECT_FLOAT_EQ(g.v, 1.0f);
}

TEST(SoilModelCode, TruncatesTowardZero) {
    const struct {
        float code;
        bool allow;
        SoilModel model;
    } cases[] = {
        {0.0f, false, SoilModel::clay_fraction},  {0.7f, true, SoilModel::clay_fraction},
        {-0.5f, true, SoilModel::clay_fraction},  {2.0f, true, SoilModel::tabulated},
        {2.9f, true, SoilModel::tabulated},       {2.0f, false, SoilModel::semi_empirical},
        {1.0f, true, SoilModel::semi_empirical},  {3.0f, true, SoilModel::semi_empirical},
        {-2.0f, true, SoilModel::semi_empirical}, {NAN, true, SoilModel::semi_empirical},
        {1e30f, true, SoilModel::semi_empirical},
    };
    for (const auto& c : cases) EXPECT_EQ(soil_model_from_code(c.code, c.allow), c.model) << c.code;
}

TEST(ClayFractionModel, LoamAtLBandAndContinuityAtTheTransition) {
    // Sand 0.3 / clay 0.2 / moisture 0.25 at 1.4 GHz: 12.961 - 1.098i (to the
    // 3 decimals the value was recorded with).
    const Permittivity e = mironov_soil_permittivity(kLBandHz, 0.2f, 0.25f);
    EXPECT_NEAR(e.real, 12.961f, 2e-3f);
    EXPECT_NEAR(e.loss, 1.098f, 2e-3f);
    // The two branches meet at the transition moisture; a float step above it
    // moves the value by about its slope times 1e-7.
    const float mt = 0.02863f + 0.30673f * 0.2f;
    const Permittivity below = mironov_soil_permittivity(kLBandHz, 0.2f, mt);
    const Permittivity above = mironov_soil_permittivity(kLBandHz, 0.2f, std::nextafter(mt, 1.0f));
    EXPECT_NEAR(below.real, above.real, 1e-4f);
    EXPECT_NEAR(below.loss, above.loss, 1e-4f);
}

TEST(SemiEmpiricalModel, LoamAtLBand) {
    // Sand 0.4 / clay 0.2 / moisture 0.25 at 20 degC: 13.49 - 1.33i, recorded
    // to two decimals.
    const Permittivity e = dobson_soil_permittivity(kLBandHz, 0.4f, 0.2f, 0.25f, 293.15f, 1.28f);
    EXPECT_NEAR(e.real, 13.49f, 0.01f);
    EXPECT_NEAR(e.loss, 1.33f, 0.01f);
}

// The conductivity regression is negative for sandy soils; the loss used to
// become not a number there (and the soil rows a perfect emitter).
TEST(SemiEmpiricalModel, SandySoilHasAFiniteLoss) {
    const Permittivity e = dobson_soil_permittivity(kLBandHz, 0.7f, 0.05f, 0.1f, 293.15f, 1.28f);
    ASSERT_TRUE(is_finite_permittivity(e)) << e.real << " " << e.loss;
    // The sign of the negative free-water loss is kept: f2 m^(b2/0.65), with
    // f2 about -38 and m^(b2/0.65) about 0.040 here (0.05 covers the
    // two-digit estimate).
    EXPECT_LT(e.loss, 0.0f);
    EXPECT_NEAR(e.loss, -1.53f, 0.05f);
    EXPECT_GT(e.real, 1.0f);
    // Reflectivities depend on the loss magnitude only.
    const FresnelReflectivities r = fresnel_reflectivities(0.6f, fresnel_argument(e));
    const FresnelReflectivities m = fresnel_reflectivities(0.6f, {e.real, e.loss});
    EXPECT_EQ(r.h, m.h);
    EXPECT_GT(r.h, 0.0f);
    EXPECT_LT(r.h, 1.0f);
}

TEST(SemiEmpiricalModel, UndefinedWithoutMoisture) {
    for (float m : {0.0f, -0.05f, NAN}) {
        EXPECT_FALSE(is_finite_permittivity(dobson_soil_permittivity(kLBandHz, 0.3f, 0.2f, m, 293.15f, 1.28f))) << m;
    }
}

// The polynomial of one table row at sand 30 %, clay 20 %, moisture 0.25.
double row_polynomial(const double c[9]) {
    const double sa = 30.0, cl = 20.0, m = 0.25;
    return (c[3] + c[4] * sa + c[5] * cl) * m + (c[0] + c[1] * sa + c[2] * cl) + (c[6] + c[7] * sa + c[8] * cl) * m * m;
}

TEST(TabulatedModel, RowsInterpolationAndLimits) {
    const double real_14[9] = {2.862, -0.012, 0.001, 3.803, 0.462, -0.341, 119.006, -0.500, 0.633};
    const double real_4[9] = {2.927, -0.012, -0.001, 5.505, 0.371, 0.062, 114.826, -0.389, -0.547};
    const double loss_4[9] = {0.004, 0.001, 0.002, 0.951, 0.005, -0.010, 16.759, 0.192, 0.290};
    const double real_16[9] = {2.237, 0.002, 0.009, 15.505, 0.076, -0.217, 48.260, 0.168, 0.289};
    const double real_18[9] = {1.912, 0.007, 0.021, 29.123, -0.190, -0.545, 6.960, 0.822, 1.195};
    auto at = [](float hz) { return hallikainen_soil_permittivity(hz, 0.3f, 0.2f, 0.25f); };
    // 1e-5 relative: float interpolation of coefficients up to ~120.
    EXPECT_NEAR(at(1.4e9f).real, row_polynomial(real_14), 1e-5 * 12.5);
    EXPECT_NEAR(at(4e9f).real, row_polynomial(real_4), 1e-5 * 12.8);
    EXPECT_NEAR(at(4e9f).loss, row_polynomial(loss_4), 1e-5 * 2.1);
    EXPECT_NEAR(at(17e9f).real, 0.5 * (row_polynomial(real_16) + row_polynomial(real_18)), 1e-5 * 12.0);
    // No extrapolation above 18 GHz.
    EXPECT_EQ(at(20e9f).real, at(18e9f).real);
    EXPECT_EQ(at(20e9f).loss, at(18e9f).loss);
    // Linear extrapolation of the 1.4-4 GHz segment below 1.4 GHz.
    const double u = (1.0 - 1.4) / (4.0 - 1.4);
    const double r14 = row_polynomial(real_14), r4 = row_polynomial(real_4);
    EXPECT_NEAR(at(1e9f).real, r14 + u * (r4 - r14), 1e-5 * 12.5);
    // Sand/clay 30/20 at moisture 0.25, 1.4 GHz: 12.524 - 2.583i.
    EXPECT_NEAR(at(1.4e9f).real, 12.524f, 1e-3f);
    EXPECT_NEAR(at(1.4e9f).loss, 2.583f, 1e-3f);
    // A negative loss polynomial (dry, pure silt at 8 GHz: a0 = -0.201) is 0.
    EXPECT_EQ(hallikainen_soil_permittivity(8e9f, 0.0f, 0.0f, 0.0f).loss, 0.0f);
}

TEST(WoodModel, TrunkAtLBand) {
    // Moisture 0.5 (water fraction 0.25) at 20 degC: 15.79 - 5.95i, recorded
    // to two decimals.
    const Permittivity e = trunk_permittivity(kLBandHz, 0.5f, 293.15f, 0.5f);
    EXPECT_NEAR(e.real, 15.79f, 0.01f);
    EXPECT_NEAR(e.loss, 5.95f, 0.01f);
}

TEST(WoodModel, BoundWaterOnlyBelowTheLimit) {
    // A water fraction of at most 0.12 is bound water, which has no
    // temperature dependence in this model.
    for (float m : {0.0f, 0.1f, 0.24f}) {
        const Permittivity cold = trunk_permittivity(kLBandHz, m, 273.15f, 0.5f);
        const Permittivity warm = trunk_permittivity(kLBandHz, m, 313.15f, 0.5f);
        EXPECT_EQ(cold.real, warm.real) << m;
        EXPECT_EQ(cold.loss, warm.loss) << m;
    }
    EXPECT_NE(trunk_permittivity(kLBandHz, 0.3f, 273.15f, 0.5f).real,
              trunk_permittivity(kLBandHz, 0.3f, 313.15f, 0.5f).real);
    const Permittivity dry = trunk_permittivity(kLBandHz, 0.0f, 293.15f, 0.5f);
    EXPECT_EQ(dry.real, 1.5f);
    EXPECT_EQ(dry.loss, 0.0f);
}

}  // namespace
