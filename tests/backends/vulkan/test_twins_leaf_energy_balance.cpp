// The leaf energy balance that the resident Turbid energy balance solves on
// Vulkan, against the C++ the CPU stage calls.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <vector>

#include "physiology/device/leaf_energy_balance.h"
#include "tests/backends/vulkan/twins/leaf_energy_balance_twin_records.h"
#include "twin_harness.h"

namespace orvik::vulkan {
namespace {

using namespace twins;
using namespace testing;
using physiology::LeafEnergyBalanceInput;
using physiology::LeafEnergyBalanceResult;
using ::testing::IsEmpty;

// exp on the device is a few ulps from the host's, and the Newton steps
// carry that into the temperature they stop at; the net radiation is a
// difference of terms near 1000 W m-2, whose ulps reach 1e-4.
constexpr FloatBound kLeafBalanceSolvedBound{16, 2e-5f, 1e-3f};
constexpr FloatBound kLeafBalanceTermBound{16, 1e-5f, 1e-3f};

LeafEnergyBalanceInput leaf_balance_input(const LeafEnergyBalanceTwinCase& c) {
    LeafEnergyBalanceInput in;
    in.temperature = c.temperature;
    in.absorbed_shortwave = c.absorbed_shortwave;
    in.absorbed_longwave = c.absorbed_longwave;
    in.air_temperature = c.air_temperature;
    in.vapor_pressure = c.vapor_pressure;
    in.emissivity = c.emissivity;
    in.sidedness = c.sidedness;
    in.sensible_coefficient = c.sensible_coefficient;
    in.latent_coefficient = c.latent_coefficient;
    in.ground_heat = c.ground_heat;
    in.max_iterations = c.max_iterations;
    in.tolerance = c.tolerance;
    in.ground_heat_fraction = c.ground_heat_fraction;
    return in;
}

void compare_leaf_balance(TwinComparison& cmp, const char* what, size_t i, const LeafEnergyBalanceTwinTerms& device,
                          const LeafEnergyBalanceResult& host, FloatBound bound) {
    cmp.close(what, i, device.temperature, host.temperature, bound);
    cmp.close(what, i, device.net_radiation, host.net_radiation, bound);
    cmp.close(what, i, device.sensible_heat, host.sensible_heat, bound);
    cmp.close(what, i, device.latent_heat, host.latent_heat, bound);
    cmp.close(what, i, device.emitted_longwave, host.emitted_longwave, bound);
    cmp.close(what, i, device.ground_heat, host.ground_heat, bound);
    cmp.exact(what, i, device.converged, static_cast<uint>(host.converged));
}

TEST_F(TwinTest, LeafEnergyBalanceMatchesTheHost) {
    // start, shortwave, longwave, air, vapour pressure, emissivity, sides,
    // sensible, latent, ground heat, Newton iterations and tolerance, ground
    // fraction, and the temperature of the terms.
    std::vector<LeafEnergyBalanceTwinCase> cases{
        // A cold leaf under a clear night sky, two-sided.
        {265.0f, 0.0f, 450.0f, 268.0f, 300.0f, 0.98f, 2.0f, 8.0f, 0.0f, 0.0f, 50, 1e-3f, 0.0f, 262.0f},
        // A hot one-sided leaf in full sun, transpiring.
        {305.0f, 900.0f, 420.0f, 303.0f, 1500.0f, 0.96f, 1.0f, 15.0f, 0.02f, 0.0f, 50, 1e-3f, 0.0f, 312.0f},
        // Zero wind: no sensible exchange, no latent; radiation alone.
        {290.0f, 300.0f, 700.0f, 290.0f, 1000.0f, 0.98f, 2.0f, 0.0f, 0.0f, 0.0f, 50, 1e-3f, 0.0f, 295.0f},
        // Ground heat: a constant part and a share of the net radiation.
        {295.0f, 600.0f, 650.0f, 293.0f, 1200.0f, 0.97f, 2.0f, 12.0f, 0.01f, 20.0f, 50, 1e-4f, 0.3f, 300.0f},
        // Newton that cannot converge: one step, a tolerance it cannot meet.
        {280.0f, 800.0f, 500.0f, 295.0f, 1000.0f, 0.98f, 2.0f, 10.0f, 0.01f, 0.0f, 1, 1e-7f, 0.0f, 280.0f},
        // No iterations: the terms at the start.
        {300.0f, 500.0f, 500.0f, 295.0f, 1000.0f, 0.98f, 1.5f, 10.0f, 0.0f, 0.0f, 0, 1e-3f, 0.0f, 300.0f},
        // Held at the window's top and bottom.
        {340.0f, 9000.0f, 500.0f, 300.0f, 1000.0f, 0.98f, 1.0f, 1.0f, 0.0f, 0.0f, 50, 1e-3f, 0.0f, 350.0f},
        {210.0f, 0.0f, 0.0f, 150.0f, 0.0f, 0.98f, 2.0f, 1.0f, 0.0f, 0.0f, 50, 1e-3f, 0.0f, 200.0f},
        // A NaN longwave: the window holds the temperature, the terms carry it.
        {290.0f, 300.0f, kNaN, 290.0f, 1000.0f, 0.98f, 2.0f, 10.0f, 0.0f, 0.0f, 5, 1e-3f, 0.0f, 290.0f},
    };
    // A sweep of leaves between the extremes.
    for (int k = 0; k < 24; ++k) {
        const float u = static_cast<float>(k) / 23.0f;
        cases.push_back({270.0f + 50.0f * u, 1000.0f * u, 300.0f + 200.0f * u, 280.0f + 25.0f * u, 2000.0f * u,
                         0.9f + 0.1f * u, 1.0f + u, 30.0f * (1.0f - u), 0.03f * u, 10.0f * u, 1 + k % 40, 1e-3f,
                         0.2f * u, 260.0f + 4.0f * k});
    }
    const auto device =
        run_twin<LeafEnergyBalanceTwinResult>(*context, twin_program("twin_leaf_energy_balance"), cases);
    TwinComparison cmp;
    for (size_t i = 0; i < cases.size(); ++i) {
        const LeafEnergyBalanceInput in = leaf_balance_input(cases[i]);
        compare_leaf_balance(cmp, "solved", i, device[i].solved, physiology::solve_leaf_energy_balance(in),
                             kLeafBalanceSolvedBound);
        compare_leaf_balance(cmp, "terms", i, device[i].terms,
                             physiology::leaf_energy_balance_terms(in, cases[i].terms_at, 1), kLeafBalanceTermBound);
    }
    EXPECT_THAT(cmp.failures(), IsEmpty()) << describe(cmp);
}

}  // namespace
}  // namespace orvik::vulkan
