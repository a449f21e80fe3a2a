#include "physiology/device/leaf_physiology.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

using orvik::physiology::evaluate_leaf_physiology;
using orvik::physiology::leaf_photosynthesis;
using orvik::physiology::LeafEnergyExchangeInput;
using orvik::physiology::LeafPhotosynthesisInput;
using orvik::physiology::LeafPhysiologyResult;
using orvik::physiology::solve_coupled_leaf_physiology;

LeafPhotosynthesisInput leaf(std::uint8_t formulation) {
    LeafPhotosynthesisInput in;
    in.apar = 800.0f;
    in.temperature = 290.0f;
    in.co2 = 400.0f;
    in.relative_humidity = 0.6f;
    in.vcmax25 = 60.0f;
    in.jmax25 = formulation == 0 ? 0.0f : 120.0f;
    in.rd25 = 1.0f;
    in.ball_berry_slope = 8.0f;
    in.ball_berry_intercept = 0.01f;
    in.quantum_yield = 0.01f;
    in.max_iterations = 50;
    in.tolerance = 1e-3f;
    in.formulation = formulation;
    in.pressure = 101325.0f;
    in.oxygen = 209.0f;
    in.vapor_pressure = 1500.0f;
    return in;
}

LeafEnergyExchangeInput sunlit(float aerodynamic_resistance) {
    LeafEnergyExchangeInput x;
    x.absorbed_shortwave = 500.0f;
    x.absorbed_longwave = 650.0f;
    x.air_temperature = 298.15f;
    x.vapor_pressure = 1500.0f;
    x.pressure = 101325.0f;
    x.wind = 1.5f;
    x.emissivity = 0.97f;
    x.sidedness = 2.0f;
    x.leaf_width = 0.05f;
    x.stomata_sides = 1.0f;
    x.aerodynamic_resistance = aerodynamic_resistance;
    return x;
}

// Radiates only, through a huge resistance: its balance lies far above 350 K.
LeafEnergyExchangeInput hot_still(float absorbed) {
    LeafEnergyExchangeInput x = sunlit(1e9f);
    x.absorbed_shortwave = absorbed;
    x.absorbed_longwave = 0.0f;
    x.emissivity = 0.1f;
    x.sidedness = 1.0f;
    return x;
}

// The energy left over at the leaf's own temperature and conductance.
double imbalance(const LeafPhotosynthesisInput& in, const LeafEnergyExchangeInput& x, double t) {
    LeafPhotosynthesisInput at = in;
    at.temperature = static_cast<float>(t);
    const LeafPhysiologyResult r = evaluate_leaf_physiology(at, x);
    return double{r.net_radiation} - r.sensible_heat - r.latent_heat;
}

TEST(CoupledLeafPhysiology, ConvergedLeavesCloseTheirBalance) {
    const struct {
        const char* name;
        LeafPhotosynthesisInput in;
        LeafEnergyExchangeInput x;
    } cases[] = {
        {"Farquhar, computed resistance", leaf(1), sunlit(0.0f)},
        {"Farquhar, given resistance", leaf(1), sunlit(40.0f)},
        {"Scope, computed resistance", leaf(0), sunlit(0.0f)},
        {"Scope, from far below",
         [] {
             LeafPhotosynthesisInput in = leaf(0);
             in.temperature = 210.0f;
             return in;
         }(),
         sunlit(-1.0f)},
    };
    for (const auto& c : cases) {
        const LeafPhysiologyResult r = solve_coupled_leaf_physiology(c.in, c.x);
        ASSERT_EQ(r.photosynthesis.converged, 1) << c.name;
        const double t = r.temperature;
        const double h = 0.01;
        const double slope = (imbalance(c.in, c.x, t + h) - imbalance(c.in, c.x, t - h)) / (2.0 * h);
        EXPECT_LE(std::fabs(double{r.net_radiation} - r.sensible_heat - r.latent_heat),
                  std::fabs(slope) * c.in.tolerance)
            << c.name;
        EXPECT_GT(t, 295.0) << c.name;
        EXPECT_LT(t, 320.0) << c.name;
        EXPECT_GT(r.latent_heat, 0.0f) << c.name;
    }
}

TEST(CoupledLeafPhysiology, EvaluationKeepsTheGivenTemperature) {
    for (const std::uint8_t formulation : {0, 1}) {
        const LeafPhotosynthesisInput in = leaf(formulation);
        const LeafPhysiologyResult r = evaluate_leaf_physiology(in, sunlit(0.0f));
        EXPECT_EQ(r.temperature, in.temperature);
        EXPECT_EQ(r.photosynthesis.an, leaf_photosynthesis(in).an);
        // Cooler than the air, the leaf gains sensible heat.
        EXPECT_LT(r.sensible_heat, 0.0f);
    }
}

TEST(CoupledLeafPhysiology, StepsAreWindowedAndLimited) {
    LeafPhotosynthesisInput in = leaf(1);
    const LeafEnergyExchangeInput x = sunlit(0.0f);
    in.temperature = 1000.0f;
    float previous = 1000.0f;
    for (int n = 1; n <= 6; ++n) {
        in.max_iterations = n;
        const LeafPhysiologyResult r = solve_coupled_leaf_physiology(in, x);
        if (n == 1) {
            EXPECT_EQ(r.temperature, 350.0f);
            EXPECT_EQ(r.photosynthesis.converged, 0);
        } else {
            EXPECT_LE(std::fabs(r.temperature - previous), 10.0f) << n;
        }
        previous = r.temperature;
    }
}

TEST(CoupledLeafPhysiology, UnfinishedSolvesAreNotConverged) {
    const struct {
        const char* name;
        LeafPhotosynthesisInput in;
        LeafEnergyExchangeInput x;
        float temperature;  // NaN: not checked
    } cases[] = {
        {"no iteration",
         [] {
             LeafPhotosynthesisInput in = leaf(1);
             in.max_iterations = 0;
             return in;
         }(),
         sunlit(0.0f), 290.0f},
        {"zero tolerance",
         [] {
             LeafPhotosynthesisInput in = leaf(1);
             in.tolerance = 0.0f;
             return in;
         }(),
         sunlit(0.0f), NAN},
        // Held at the window, where the balance does not close.
        {"root above the window", leaf(1), hot_still(2000.0f), 350.0f},
    };
    for (const auto& c : cases) {
        const LeafPhysiologyResult r = solve_coupled_leaf_physiology(c.in, c.x);
        EXPECT_EQ(r.photosynthesis.converged, 0) << c.name;
        if (!std::isnan(c.temperature)) {
            EXPECT_EQ(r.temperature, c.temperature) << c.name;
        }
    }
    // A root just inside the window converges.
    const double t = 349.5;
    const LeafPhysiologyResult inside =
        solve_coupled_leaf_physiology(leaf(1), hot_still(static_cast<float>(0.1 * 5.6703744e-8 * t * t * t * t)));
    EXPECT_EQ(inside.photosynthesis.converged, 1);
    EXPECT_NEAR(inside.temperature, t, 0.05);
}

}  // namespace
