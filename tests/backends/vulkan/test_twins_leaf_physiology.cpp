// The leaf physiology library of the Vulkan programs against the C++ the
// CPU processes call: the constants and temperature responses, both
// photosynthesis formulations, and the coupled leaf temperature solve.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <vector>

#include "physiology/device/joint_element.h"
#include "physiology/device/leaf_physiology.h"
#include "tests/backends/vulkan/twins/leaf_twin_records.h"
#include "tests/support/leaf_fixtures.h"
#include "twin_harness.h"

namespace orvik::vulkan {
namespace {

using namespace twins;
using namespace testing;
using ::testing::IsEmpty;
using namespace orvik::physiology;

// exp on the device is a few ulps from the host's; iterations carry that
// into their results (regula falsi stops within a residual, not a ulp).
constexpr FloatBound kResponseBound{16, 1e-5f, 1e-30f};
constexpr FloatBound kSolveBound{16, 2e-4f, 1e-6f};

TEST_F(TwinTest, LeafScalarFunctionsMatchTheHost) {
    std::vector<LeafScalarCase> cases;
    // Temperatures from frost to heat stress, the window's ends and beyond.
    const float temperatures[] = {150.0f, 200.0f, 255.0f, 273.15f, 290.0f, 298.15f, 310.0f, 325.0f, 350.0f, 400.0f};
    // Responses of Vcmax, Jmax, Rd and Km, and the Scope decline.
    const float responses[][4] = {{60.0f, 65330.0f, 150000.0f, 490.0f},
                                  {120.0f, 43540.0f, 150000.0f, 490.0f},
                                  {1.0f, 46390.0f, 149250.0f, 485.0f},
                                  {404.9f, 79430.0f, 150650.0f, 490.0f}};
    // Newton steps: free, limited either way, held at either end of the
    // window, a flat slope with an open balance, a settled one, and NaN.
    const float steps[][4] = {{5.0f, -2.0f, 10.0f, 1e-3f},    {500.0f, -2.0f, 10.0f, 1e-3f},
                              {-500.0f, -2.0f, 10.0f, 1e-3f}, {1e-5f, -2.0f, 10.0f, 1e-3f},
                              {3.0f, 0.0f, 10.0f, 1e-3f},     {kNaN, -2.0f, 10.0f, 1e-3f}};
    // Roots: two real, one, none (clamped discriminant), either sign.
    const float roots[][4] = {{0.8f, -10.0f, 20.0f, -1.0f}, {0.8f, -10.0f, 20.0f, 1.0f},  {1.0f, -2.0f, 1.0f, 0.0f},
                              {1.0f, 0.0f, 5.0f, -1.0f},    {0.98f, -4.0f, -3.0f, -1.0f}, {0.8f, 50.0f, 600.0f, -1.0f}};
    size_t k = 0;
    for (const float t : temperatures) {
        for (size_t j = 0; j < 6; ++j, ++k) {
            const float* r = responses[k % 4];
            const float* s = steps[j];
            const float* q = roots[(j + k) % 6];
            cases.push_back({t, s[0], s[1], s[2], s[3], r[0], r[1], r[2], r[3], q[0], q[1], q[2], q[3]});
        }
    }
    // Held at the window with a large and a small residual.
    cases.push_back({349.0f, -40.0f, -2.0f, 10.0f, 1e-3f, 1.0f, 0.0f, 0.0f, 0.0f, 1.0f, 0.0f, 0.0f, 1.0f});
    cases.push_back({350.0f, -1e-4f, -2.0f, 10.0f, 1e-3f, 1.0f, 0.0f, 0.0f, 0.0f, 1.0f, 0.0f, 0.0f, 1.0f});
    cases.push_back({200.0f, 40.0f, -2.0f, 10.0f, 1e-3f, 1.0f, 0.0f, 0.0f, 0.0f, 1.0f, 0.0f, 0.0f, 1.0f});
    // A flat balance: left open it has not settled, closed it has; a slope
    // just above the flat limit still steps.
    cases.push_back({300.0f, 3.0f, 1e-13f, 10.0f, 1e-3f, 1.0f, 0.0f, 0.0f, 0.0f, 1.0f, 0.0f, 0.0f, 1.0f});
    cases.push_back({300.0f, 0.0f, 0.0f, 10.0f, 1e-3f, 1.0f, 0.0f, 0.0f, 0.0f, 1.0f, 0.0f, 0.0f, 1.0f});
    cases.push_back({300.0f, 1e-14f, 2e-12f, 10.0f, 1e-3f, 1.0f, 0.0f, 0.0f, 0.0f, 1.0f, 0.0f, 0.0f, 1.0f});

    const auto device = run_twin<LeafScalarResult>(*context, twin_program("twin_leaf_constants"), cases);
    TwinComparison cmp;
    for (size_t i = 0; i < cases.size(); ++i) {
        const LeafScalarCase& c = cases[i];
        const LeafTemperatureStep step = newton_temperature_step(c.temperature, c.f, c.df, c.max_step, c.tolerance);
        cmp.close("saturation vapour pressure", i, device[i].saturation_vapor_pressure,
                  saturation_vapor_pressure(c.temperature), kResponseBound);
        cmp.close("its slope", i, device[i].saturation_vapor_pressure_slope,
                  saturation_vapor_pressure_slope(c.temperature), kResponseBound);
        cmp.close("step temperature", i, device[i].step_temperature, step.temperature);
        cmp.exact("step converged", i, device[i].step_converged, step.converged ? 1u : 0u);
        cmp.close("arrhenius", i, device[i].arrhenius, arrhenius(c.activation_energy, c.temperature), kResponseBound);
        cmp.close("high temperature factor", i, device[i].high_temperature_factor,
                  high_temperature_factor(c.temperature, c.entropy, c.deactivation_energy), kResponseBound);
        cmp.close("peaked arrhenius", i, device[i].peaked_arrhenius,
                  peaked_arrhenius(c.k25, c.activation_energy, c.deactivation_energy, c.entropy, c.temperature),
                  kResponseBound);
        cmp.close("quadratic root", i, device[i].quadratic_root, select_quadratic_root(c.a, c.b, c.c, c.sign_hint));
    }
    EXPECT_THAT(cmp.failures(), IsEmpty()) << describe(cmp);
}

LeafTwinCase twin_case(const LeafPhotosynthesisInput& in, const LeafEnergyExchangeInput& x, uint function) {
    return {in.apar,
            in.temperature,
            in.co2,
            in.relative_humidity,
            in.vcmax25,
            in.jmax25,
            in.rd25,
            in.ball_berry_slope,
            in.ball_berry_intercept,
            in.quantum_yield,
            in.max_iterations,
            in.tolerance,
            in.formulation,
            in.pressure,
            in.oxygen,
            in.vapor_pressure,
            x.absorbed_shortwave,
            x.absorbed_longwave,
            x.air_temperature,
            x.vapor_pressure,
            x.pressure,
            x.wind,
            x.emissivity,
            x.sidedness,
            x.leaf_width,
            x.stomata_sides,
            x.aerodynamic_resistance,
            function};
}

LeafPhotosynthesisInput photosynthesis_input(const LeafTwinCase& c) {
    LeafPhotosynthesisInput in;
    in.apar = c.apar;
    in.temperature = c.temperature;
    in.co2 = c.co2;
    in.relative_humidity = c.relative_humidity;
    in.vcmax25 = c.vcmax25;
    in.jmax25 = c.jmax25;
    in.rd25 = c.rd25;
    in.ball_berry_slope = c.ball_berry_slope;
    in.ball_berry_intercept = c.ball_berry_intercept;
    in.quantum_yield = c.quantum_yield;
    in.max_iterations = c.max_iterations;
    in.tolerance = c.tolerance;
    in.formulation = static_cast<uint8_t>(c.formulation);
    in.pressure = c.pressure;
    in.oxygen = c.oxygen;
    in.vapor_pressure = c.vapor_pressure;
    return in;
}

LeafEnergyExchangeInput exchange_input(const LeafTwinCase& c) {
    return {c.absorbed_shortwave,
            c.absorbed_longwave,
            c.air_temperature,
            c.air_vapor_pressure,
            c.air_pressure,
            c.wind,
            c.emissivity,
            c.sidedness,
            c.leaf_width,
            c.stomata_sides,
            c.aerodynamic_resistance};
}

// The leaves of the table: both formulations (and another Farquhar code)
// in the dark, lit and at saturating light, from a cold to a hot leaf; with
// fluorescence off; with too few iterations to converge, none at all, and
// an input the Scope solve refuses; then the energy balance around them.
std::vector<LeafTwinCase> leaf_cases() {
    const LeafEnergyExchangeInput still = orvik::test::sunlit_exchange(0.0f);
    std::vector<LeafTwinCase> cases;
    for (const uint8_t formulation : {uint8_t{0}, uint8_t{1}}) {
        for (const float apar : {0.0f, 150.0f, 800.0f, 2500.0f}) {
            for (const float t : {262.0f, 283.0f, 298.15f, 312.0f, 325.0f, 338.0f}) {
                LeafPhotosynthesisInput in = orvik::test::lit_leaf(formulation);
                in.apar = apar;
                in.temperature = t;
                cases.push_back(twin_case(in, still, kLeafTwinPhotosynthesis));
            }
        }
    }
    const struct {
        uint8_t formulation;
        float quantum_yield;
        int32_t max_iterations;
        float tolerance;
        float co2;
        float intercept;
    } variants[] = {
        {0, 0.0f, 50, 1e-3f, 400.0f, 0.01f},  // fluorescence off
        {1, 0.0f, 50, 1e-3f, 400.0f, 0.01f},  {7, 0.01f, 50, 1e-3f, 400.0f, 0.01f},  // any non-zero code is Farquhar
        {1, 0.01f, 50, 1e-3f, 400.0f, 0.0f},  // no minimum conductance
        {0, 0.01f, 1, 1e-3f, 400.0f, 0.01f},  // too few iterations
        {1, 0.01f, 1, 1e-6f, 400.0f, 0.01f},  {0, 0.01f, 0, 1e-3f, 400.0f, 0.01f},  // none at all
        {1, 0.01f, 0, 1e-3f, 400.0f, 0.01f},  {0, 0.01f, 101, 1e-3f, 400.0f, 0.01f},  // more than Scope takes
        {0, 0.01f, 50, 1e-3f, -5.0f, 0.01f},  // refused by Scope
        {0, 0.01f, 50, 1e-3f, kNaN, 0.01f},   {0, 0.01f, 50, 0.0f, 400.0f, 0.01f},
        {0, 0.01f, 50, 1e-3f, 1500.0f, 0.3f},  // high CO2, wide open
    };
    for (const auto& v : variants) {
        LeafPhotosynthesisInput in = orvik::test::lit_leaf(v.formulation);
        in.quantum_yield = v.quantum_yield;
        in.max_iterations = v.max_iterations;
        in.tolerance = v.tolerance;
        in.co2 = v.co2;
        in.ball_berry_intercept = v.intercept;
        cases.push_back(twin_case(in, still, kLeafTwinPhotosynthesis));
    }
    // Drought: Farquhar stomata nearly and fully closed.
    for (const float slope : {2.0f, 0.0f}) {
        for (const float intercept : {0.001f, 0.0f}) {
            LeafPhotosynthesisInput in = orvik::test::lit_leaf(1);
            in.ball_berry_slope = slope;
            in.ball_berry_intercept = intercept;
            cases.push_back(twin_case(in, still, kLeafTwinPhotosynthesis));
        }
    }
    // Closed stomata under a whole atmosphere of CO2 and far beyond it.
    for (const float co2 : {1e6f, 1e22f}) {
        LeafPhotosynthesisInput in = orvik::test::lit_leaf(1);
        in.ball_berry_slope = in.ball_berry_intercept = 0.0f;
        in.co2 = co2;
        cases.push_back(twin_case(in, still, kLeafTwinPhotosynthesis));
    }
    // The energy terms and the coupled solve: computed and given
    // aerodynamic resistances, a shaded leaf, and too few iterations.
    for (const uint8_t formulation : {uint8_t{0}, uint8_t{1}}) {
        for (const float resistance : {0.0f, 40.0f}) {
            for (const float shortwave : {500.0f, 30.0f}) {
                for (const int32_t iterations : {50, 2}) {
                    LeafPhotosynthesisInput in = orvik::test::lit_leaf(formulation);
                    in.apar = shortwave * 1.8f;
                    in.max_iterations = iterations;
                    LeafEnergyExchangeInput x = orvik::test::sunlit_exchange(resistance);
                    x.absorbed_shortwave = shortwave;
                    cases.push_back(twin_case(in, x, kLeafTwinEvaluate));
                    cases.push_back(twin_case(in, x, kLeafTwinCoupled));
                }
            }
        }
    }
    return cases;
}

LeafPhysiologyResult host_result(const LeafTwinCase& c) {
    const LeafPhotosynthesisInput in = photosynthesis_input(c);
    const LeafEnergyExchangeInput x = exchange_input(c);
    if (c.function == kLeafTwinEvaluate) return evaluate_leaf_physiology(in, x);
    if (c.function == kLeafTwinCoupled) return solve_coupled_leaf_physiology(in, x);
    LeafPhysiologyResult r;
    r.photosynthesis = leaf_photosynthesis(in);
    return r;
}

TEST_F(TwinTest, LeafPhotosynthesisAndCoupledSolveMatchTheHost) {
    const std::vector<LeafTwinCase> cases = leaf_cases();
    const auto device = run_twin<LeafTwinResult>(*context, twin_program("twin_leaf_physiology"), cases);
    TwinComparison cmp;
    size_t converged = 0, failed = 0;
    for (size_t i = 0; i < cases.size(); ++i) {
        const LeafPhysiologyResult host = host_result(cases[i]);
        const LeafPhotosynthesisResult& p = host.photosynthesis;
        const LeafTwinResult& d = device[i];
        const LeafConductances g = leaf_conductances(exchange_input(cases[i]), cases[i].temperature, p.gs);
        converged += p.converged;
        failed += std::isnan(p.an) ? 1 : 0;
        cmp.exact("converged", i, d.converged, uint{p.converged});
        cmp.exact("iterations", i, d.iterations, uint{p.iterations});
        const struct {
            const char* name;
            float device;
            float host;
        } values[] = {
            {"an", d.an, p.an},
            {"gs", d.gs, p.gs},
            {"ci", d.ci, p.ci},
            {"phi_f", d.phi_f, p.phi_f},
            {"gross assimilation", d.gross_assimilation, p.gross_assimilation},
            {"carboxylation rate", d.carboxylation_rate, p.carboxylation_rate},
            {"electron-limited rate", d.electron_limited_rate, p.electron_limited_rate},
            {"export-limited rate", d.export_limited_rate, p.export_limited_rate},
            {"vcmax", d.vcmax, p.vcmax},
            {"rd", d.rd, p.rd},
            {"potential electron transport", d.potential_electron_transport, p.potential_electron_transport},
            {"actual electron transport", d.actual_electron_transport, p.actual_electron_transport},
            {"photochemical yield", d.photochemical_yield, p.photochemical_yield},
            {"kn", d.kn, p.kn},
            {"npq", d.npq, p.npq},
            {"qe", d.qe, p.qe},
            {"qq", d.qq, p.qq},
            {"fo", d.fo, p.fo},
            {"fm", d.fm, p.fm},
            {"fo0", d.fo0, p.fo0},
            {"fm0", d.fm0, p.fm0},
            {"kn share", d.kn_share, p.kn_share},
            {"fluorescence", d.fluorescence, p.fluorescence},
            {"temperature", d.temperature, host.temperature},
            {"net radiation", d.net_radiation, host.net_radiation},
            {"sensible heat", d.sensible_heat, host.sensible_heat},
            {"latent heat", d.latent_heat, host.latent_heat},
            {"sensible conductance", d.sensible_conductance, g.sensible},
            {"latent conductance", d.latent_conductance, g.latent},
        };
        for (const auto& v : values) cmp.close(v.name, i, v.device, v.host, kSolveBound);
        // A residual within the solve's tolerance, whatever its rounding.
        cmp.close("ci residual", i, d.ci_residual, p.ci_residual, FloatBound{16, 0.0f, 1e-7f});
    }
    EXPECT_THAT(cmp.failures(), IsEmpty()) << describe(cmp);
    // The table reaches both outcomes of the solves.
    EXPECT_GT(converged, cases.size() / 2);
    EXPECT_GE(failed, 4u);
}

// One side of a joint element: coupled physiology (both formulations) and
// the energy balance alone, each updated and evaluated, against no, close
// and NaN previous photosynthesis, with full and half damping, a cold and a
// hot start, and a step too short for the balance to settle.
std::vector<JointElementTwinCase> joint_element_cases() {
    std::vector<JointElementTwinCase> cases;
    const physiology::LeafEnergyBalanceInput balance = orvik::test::sunlit_leaf_balance();
    const float previous[][2] = {{0.0f, 0.0f}, {9.0f, 0.2f}, {kNaN, 0.2f}};
    for (const uint farquhar : {0u, 1u}) {
        for (const uint8_t formulation : {uint8_t{0}, uint8_t{1}}) {
            for (const float damping : {1.0f, 0.5f}) {
                for (const float t : {275.0f, 305.0f}) {
                    for (const uint update : {0u, 1u}) {
                        for (const auto& prev : previous) {
                            LeafPhotosynthesisInput in = orvik::test::lit_leaf(formulation);
                            in.max_iterations = physiology::kJointLeafIterations;
                            in.tolerance = physiology::kJointLeafTolerance;
                            LeafEnergyExchangeInput x = orvik::test::sunlit_exchange(damping < 1.0f ? 40.0f : 0.0f);
                            JointElementTwinCase c{};
                            c.leaf = twin_case(in, x, kLeafTwinCoupled);
                            c.sensible_derivative = balance.sensible_coefficient;
                            c.latent_coefficient = balance.latent_coefficient;
                            c.ground_heat = balance.ground_heat;
                            c.ground_heat_fraction = formulation == 0 ? balance.ground_heat_fraction : 0.0f;
                            c.damping = damping;
                            c.farquhar = farquhar;
                            c.temperature = t;
                            c.absorbed_shortwave = t < 300.0f ? 550.0f : 40.0f;
                            c.apar = c.absorbed_shortwave * 1.8f;
                            c.absorbed_longwave = 320.0f;
                            c.previous_an = prev[0];
                            c.previous_gs = prev[1];
                            c.update = update;
                            cases.push_back(c);
                        }
                    }
                }
            }
        }
    }
    return cases;
}

TEST_F(TwinTest, JointElementSideMatchesTheHost) {
    const std::vector<JointElementTwinCase> cases = joint_element_cases();
    const auto device = run_twin<JointElementTwinResult>(*context, twin_program("twin_joint_element"), cases);
    TwinComparison cmp;
    size_t nan_changes = 0;
    for (size_t i = 0; i < cases.size(); ++i) {
        const JointElementTwinCase& c = cases[i];
        physiology::JointElementSideInput in;
        in.leaf = photosynthesis_input(c.leaf);
        in.exchange = exchange_input(c.leaf);
        in.sensible_derivative = c.sensible_derivative;
        in.latent_coefficient = c.latent_coefficient;
        in.ground_heat = c.ground_heat;
        in.ground_heat_fraction = c.ground_heat_fraction;
        in.damping = c.damping;
        in.farquhar = static_cast<uint8_t>(c.farquhar);
        float an = c.previous_an;
        float gs = c.previous_gs;
        const physiology::JointElementSideResult h = physiology::solve_joint_element_side(
            in, c.temperature, c.absorbed_shortwave, c.apar, c.absorbed_longwave, an, gs, c.update != 0u);
        const JointElementTwinResult& d = device[i];
        nan_changes += std::isnan(h.physiology_change) ? 1 : 0;
        cmp.exact("converged", i, d.converged, uint{h.converged});
        const struct {
            const char* name;
            float device;
            float host;
        } values[] = {
            {"temperature", d.temperature, h.temperature},
            {"an", d.an, h.an},
            {"gs", d.gs, h.gs},
            {"phi_f", d.phi_f, h.phi_f},
            {"absorbed shortwave", d.absorbed_shortwave, h.absorbed_shortwave},
            {"emitted longwave", d.emitted_longwave, h.emitted_longwave},
            {"net radiation", d.net_radiation, h.net_radiation},
            {"sensible heat", d.sensible_heat, h.sensible_heat},
            {"latent heat", d.latent_heat, h.latent_heat},
            {"temperature change", d.temperature_change, h.temperature_change},
            {"physiology change", d.physiology_change, h.physiology_change},
            {"previous an", d.previous_an, an},
            {"previous gs", d.previous_gs, gs},
        };
        for (const auto& v : values) cmp.close(v.name, i, v.device, v.host, kSolveBound);
        // The residual is a difference of fluxes of hundreds of W m-2.
        cmp.close("energy residual", i, d.energy_residual, h.energy_residual, FloatBound{16, 2e-4f, 1e-2f});
    }
    EXPECT_THAT(cmp.failures(), IsEmpty()) << describe(cmp);
    // A NaN previous value reaches the physiology change on both sides.
    EXPECT_GT(nan_changes, 0u);
}

}  // namespace
}  // namespace orvik::vulkan
