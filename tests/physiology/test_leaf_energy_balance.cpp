#include "physiology/device/leaf_energy_balance.h"

#include "tests/support/leaf_fixtures.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

using orvik::physiology::LeafEnergyBalanceInput;
using orvik::physiology::LeafEnergyBalanceResult;
using orvik::physiology::solve_leaf_energy_balance;
using orvik::test::sunlit_leaf_balance;

// A leaf that only radiates: its balance temperature, (absorbed / e sigma)^1/4
// with sidedness 1, is about 771 K, far above the window.
LeafEnergyBalanceInput hot_dry_leaf() {
    LeafEnergyBalanceInput in;
    in.temperature = 300.0f;
    in.absorbed_shortwave = 2000.0f;
    in.air_temperature = 300.0f;
    in.emissivity = 0.1f;
    in.sidedness = 1.0f;
    in.max_iterations = 50;
    in.tolerance = 1e-3f;
    return in;
}

// The balance residual in double, with the saturation pressure of Tetens.
double residual(const LeafEnergyBalanceInput& in, double t) {
    const double sigma = 5.6703744e-8;
    const double tc = t - 273.15;
    const double es = 610.78 * std::exp(17.27 * tc / (tc + 237.3));
    const double rn =
        double{in.absorbed_shortwave} + in.absorbed_longwave - in.sidedness * in.emissivity * sigma * t * t * t * t;
    return rn - in.sensible_coefficient * (t - in.air_temperature) - in.latent_coefficient * (es - in.vapor_pressure) -
           (in.ground_heat_fraction * rn + in.ground_heat);
}

// The root of the residual in [lo, hi], where it falls.
double root(const LeafEnergyBalanceInput& in, double lo, double hi) {
    for (int i = 0; i < 200; ++i) {
        const double mid = 0.5 * (lo + hi);
        (residual(in, mid) > 0.0 ? lo : hi) = mid;
    }
    return 0.5 * (lo + hi);
}

TEST(LeafEnergyBalance, SunlitLeafClosesItsBalance) {
    const LeafEnergyBalanceInput in = sunlit_leaf_balance();
    const LeafEnergyBalanceResult r = solve_leaf_energy_balance(in);
    EXPECT_EQ(r.converged, 1);
    EXPECT_NEAR(r.temperature, 298.833, 2e-3);
    EXPECT_NEAR(r.temperature, root(in, 200.0, 350.0), 2e-3);
    EXPECT_NEAR(r.net_radiation, 40.83, 0.05);
    EXPECT_NEAR(r.sensible_heat, 13.67, 0.05);
    EXPECT_NEAR(r.latent_heat, 8.99, 0.05);
    EXPECT_NEAR(r.ground_heat, 18.17, 0.05);
    EXPECT_NEAR(r.net_radiation, r.sensible_heat + r.latent_heat + r.ground_heat, 0.05);
    EXPECT_NEAR(r.emitted_longwave, 900.0f - r.net_radiation, 1e-3);
}

TEST(LeafEnergyBalance, IterationsStayInTheWindowAndLimitTheStep) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const struct {
        const char* name;
        LeafEnergyBalanceInput in;
        float start;
        int max_iterations;
        float tolerance;
        float temperature;  // NaN: the balance root
        int converged;
    } cases[] = {
        {"pulled in from above", sunlit_leaf_balance(), 1000.0f, 1, 1e-3f, 350.0f, 0},
        {"pulled in from below", sunlit_leaf_balance(), 20.0f, 1, 1e-3f, 200.0f, 0},
        {"20 K per step", hot_dry_leaf(), 250.0f, 1, 1e-3f, 270.0f, 0},
        {"20 K per step, twice", hot_dry_leaf(), 250.0f, 2, 1e-3f, 290.0f, 0},
        {"no iteration", sunlit_leaf_balance(), 305.0f, 0, 1e-3f, 305.0f, 0},
        {"zero tolerance never converges", sunlit_leaf_balance(), 290.0f, 30, 0.0f, nan, 0},
        {"negative tolerance never converges", sunlit_leaf_balance(), 290.0f, 30, -1.0f, nan, 0},
        // Held at the window the iterates stop moving, yet the balance is
        // far from closed there.
        {"root above the window", hot_dry_leaf(), 300.0f, 50, 1e-3f, 350.0f, 0},
    };
    for (const auto& c : cases) {
        LeafEnergyBalanceInput in = c.in;
        in.temperature = c.start;
        in.max_iterations = c.max_iterations;
        in.tolerance = c.tolerance;
        const LeafEnergyBalanceResult r = solve_leaf_energy_balance(in);
        const double expected = std::isnan(c.temperature) ? root(in, 200.0, 350.0) : c.temperature;
        EXPECT_NEAR(r.temperature, expected, 2e-3) << c.name;
        EXPECT_EQ(r.converged, c.converged) << c.name;
    }
}

TEST(LeafEnergyBalance, RootAtTheWindowEdgeStillConverges) {
    // Absorbed energy chosen so that the root lies just inside, and just
    // within the tolerance outside, the upper bound.
    for (const float target : {349.9f, 350.0f, 350.0004f}) {
        LeafEnergyBalanceInput in = hot_dry_leaf();
        const double t = target;
        in.absorbed_shortwave = static_cast<float>(in.emissivity * 5.6703744e-8 * t * t * t * t);
        const LeafEnergyBalanceResult r = solve_leaf_energy_balance(in);
        EXPECT_EQ(r.converged, 1) << target;
        EXPECT_NEAR(r.temperature, std::fmin(target, 350.0f), 2e-3) << target;
    }
}

TEST(LeafEnergyBalance, FlatBalanceConvergesOnlyWhenClosed) {
    // Nothing radiates, conducts or evaporates: the temperature cannot move,
    // so the solve has settled only where absorbed equals ground heat.
    LeafEnergyBalanceInput in = hot_dry_leaf();
    in.emissivity = 0.0f;
    in.ground_heat = 40.0f;
    for (const float absorbed : {100.0f, 40.0f}) {
        in.absorbed_shortwave = absorbed;
        const LeafEnergyBalanceResult r = solve_leaf_energy_balance(in);
        EXPECT_EQ(r.converged, absorbed == in.ground_heat ? 1 : 0) << absorbed;
        EXPECT_EQ(r.temperature, in.temperature) << absorbed;
    }
}

}  // namespace
