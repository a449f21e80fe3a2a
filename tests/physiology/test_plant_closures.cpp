// The closure drivers against scripted hooks: the order in which they call
// the hooks, when the loop stops, what they report, and the length checks of
// every hook result.
#include "physiology/plant_closures.h"

#include "tests/support/energy_balance_request_fixture.h"
#include "tests/support/expect_error.h"
#include "tests/support/test_values.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <vector>

namespace {

using namespace orvik::physiology;
using orvik::test::outcome;

using Floats = std::vector<float>;
using Bytes = std::vector<std::uint8_t>;
using Calls = std::vector<std::string>;

using orvik::test::kNaN;
// Dyadic offsets on a 300 K base keep every temperature and change exact in
// single precision, so equalities with the tolerance are real equalities.
constexpr float kBase = 300.0f;

// Two elements, the second inactive unless a case changes it; the scripted
// hooks read only the closure controls.
struct ClosureEnergyBalanceBuffers : orvik::test::EnergyBalanceRequestBuffers {
    ClosureEnergyBalanceBuffers() : EnergyBalanceRequestBuffers(2, kBase) {
        active[1] = 0;
        initial[1] = 290.0f;
        q.max_iterations = 10;
        q.convergence_tolerance = 0.5f;
        q.damping = 1.0f;
    }
};

// The dynamic twin over the same two elements.
struct PhotosynthesisBuffers {
    Bytes active{1, 0}, fluorescent{1, 1};
    Floats ones{1.0f, 1.0f}, initial{kBase, 290.0f}, emissivity{0.9f, 0.9f}, sidedness{2.0f, 2.0f};
    DynamicPhotosynthesisRequest q;

    PhotosynthesisBuffers() {
        q.n_elements = 2;
        q.active = active;
        q.fluorescent = fluorescent;
        q.initial_temperature = initial;
        q.emissivity = emissivity;
        q.sidedness = sidedness;
        for (F32Span* s : {&q.apar, &q.absorbed_shortwave, &q.leaf_width, &q.stomata_sides, &q.vcmax25, &q.jmax25,
                           &q.rd25, &q.ball_berry_slope, &q.ball_berry_intercept, &q.quantum_yield}) {
            *s = ones;
        }
        q.co2 = 400.0f;
        q.relative_humidity = 0.5f;
        q.air_temperature = 290.0f;
        q.vapor_pressure = 1000.0f;
        q.pressure = 101325.0f;
        q.wind = 1.0f;
        q.n_samples = 4;
        q.max_iterations = 10;
        q.convergence_tolerance = 0.5f;
        q.damping = 1.0f;
        q.physiology_max_iterations = 50;
        q.physiology_tolerance = 1e-3f;
    }
};

// Records every call; a solve with the solve flag moves each temperature by
// the next scripted offset (the last one repeats), an evaluation returns the
// given temperatures. `short_hook` names the hook whose result lacks an element.
struct ScriptedHooks {
    Floats offsets{0.0f};
    std::string short_hook;
    std::uint8_t solve_converged = 1;
    Calls calls;
    Floats scene_temperature;
    std::size_t solves = 0;

    std::size_t length(const char* hook, std::size_t n) const { return short_hook == hook ? n - 1 : n; }

    orvik::MultibandEnergyBalanceResult shortwave_radiation(const orvik::EnergyBalanceRequest& request) {
        calls.push_back("shortwave");
        orvik::MultibandEnergyBalanceResult r;
        const std::size_t n = length("shortwave", 2);
        r.top.assign(n, *request.sun_irradiance);
        r.bottom.assign(n, *request.sky_diffuse_radiance);
        return r;
    }
    void set_element_temperatures(std::span<const float> t) {
        calls.push_back("set");
        scene_temperature.assign(t.begin(), t.end());
    }
    void exchange_longwave(LongwaveExchange& s) {
        calls.push_back("exchange");
        const Floats irradiance(length("longwave", s.temperature.size()), 10.0f);
        const Floats weights(2, 1.0f), two_sided(2, 2.0f);
        absorb_longwave(s, irradiance, irradiance, weights, two_sided);
    }
    float next_offset() { return offsets[std::min(solves++, offsets.size() - 1)]; }
    template <class Result>
    Result moved(std::span<const float> t, bool solve) {
        calls.push_back(solve ? "solve" : "evaluate");
        const std::size_t n = length(solve ? "solve" : "evaluate", t.size());
        const float offset = solve ? next_offset() : 0.0f;
        Result r;
        for (std::size_t i = 0; i < n; ++i) r.temperature.push_back(t[i] + offset);
        r.converged.assign(n, solve_converged);
        r.net_radiation.assign(n, 1.0f);
        r.sensible_heat.assign(n, 2.0f);
        r.latent_heat.assign(n, 3.0f);
        return r;
    }
    FixedEnergyResult solve_fixed_energy(std::span<const float> t, std::span<const float>, std::span<const float>,
                                         bool solve) {
        FixedEnergyResult r = moved<FixedEnergyResult>(t, solve);
        r.emitted_longwave.assign(r.temperature.size(), 4.0f);
        return r;
    }
    PhysiologyResult solve_physiology(const PhysiologyRequest& q) {
        PhysiologyResult r = moved<PhysiologyResult>(q.temperature, q.solve_leaf_temperature != 0);
        for (auto* v : {&r.an, &r.gs, &r.ci, &r.phi_f}) v->assign(r.temperature.size(), 5.0f);
        return r;
    }
};

const Calls kOneConfirmedIteration{"set",   "exchange", "solve", "set",     "exchange",
                                   "solve", "exchange", "solve", "evaluate"};

TEST(PlantClosures, EnergyBalanceCallsTheHooksInClosureOrder) {
    ClosureEnergyBalanceBuffers b;
    b.sidedness[1] = 1.0f;
    ScriptedHooks hooks;
    hooks.offsets = {0.25f, 0.0f};
    const EnergyBalanceProcessResult r = solve_energy_balance_process(b.q, hooks, orvik::kNativeBackendEmbree, "x");
    EXPECT_EQ(hooks.calls, kOneConfirmedIteration);
    // Supplied shortwave takes no albedo; a one-sided element drops its bottom.
    EXPECT_EQ(r.absorbed_shortwave_top, (Floats{600.0f, 600.0f}));
    EXPECT_EQ(r.absorbed_shortwave_bottom, (Floats{100.0f, 0.0f}));
    EXPECT_EQ(r.absorbed_shortwave, (Floats{700.0f, 600.0f}));

    b.q.precomputed_shortwave = 0;
    ScriptedHooks transported;
    transported.offsets = hooks.offsets;
    solve_energy_balance_process(b.q, transported, orvik::kNativeBackendEmbree, "x");
    Calls expected{"shortwave"};
    expected.insert(expected.end(), kOneConfirmedIteration.begin(), kOneConfirmedIteration.end());
    EXPECT_EQ(transported.calls, expected);
    // The scene holds the closure temperatures; the inactive element never moved.
    EXPECT_EQ(transported.scene_temperature, (Floats{kBase + 0.25f, 290.0f}));
}

TEST(PlantClosures, DynamicPhotosynthesisCallsTheHooksInClosureOrder) {
    PhotosynthesisBuffers b;
    ScriptedHooks hooks;
    hooks.offsets = {0.25f, 0.0f};
    const DynamicPhotosynthesisResult r =
        solve_dynamic_photosynthesis_process(b.q, hooks, orvik::kNativeBackendEmbree, "x");
    EXPECT_EQ(hooks.calls, kOneConfirmedIteration);
    EXPECT_EQ(r.temperature, (Floats{kBase + 0.25f, 290.0f}));
    EXPECT_EQ(r.converged, 1);
    EXPECT_TRUE(r.temperature_sunlit.empty() && r.an_sunlit.empty());
}

// One row of the loop table: controls, scripted offsets and what the
// energy-balance driver must report.
struct LoopCase {
    const char* name;
    float damping;
    float tolerance;
    std::int32_t max_iterations;
    Floats offsets;
    bool all_inactive;
    std::int32_t iterations;
    std::uint8_t converged;
    Floats history;
    float temperature;  // of the first element after the closure
};

TEST(PlantClosures, LoopStopsAndReportsAsTheClosureRulesSay) {
    const LoopCase cases[] = {
        // Confirmed at a change equal to the tolerance: the loop stops, yet
        // convergence needs a change strictly below it.
        {"change equal to tolerance", 1.0f, 0.5f, 10, {0.25f, 0.5f}, false, 1, 0, {0.5f}, kBase + 0.25f},
        // Every step moves 1 K: the limit ends the loop; the history's last
        // entry is the final pass's change.
        {"iteration limit", 1.0f, 0.01f, 3, {1.0f}, false, 3, 0, {1.0f, 1.0f, 1.0f}, kBase + 3.0f},
        // A NaN solve is never taken for a small change.
        {"NaN change", 1.0f, 0.5f, 4, {kNaN}, false, 4, 0, {kNaN, kNaN, kNaN, kNaN}, kNaN},
        // Damping 1 takes the solved temperature as it is.
        {"damping one", 1.0f, 0.5f, 10, {0.125f, 0.0f}, false, 1, 1, {0.0f}, kBase + 0.125f},
        // Half of a 0.5 K step, then a confirmation 0.25 K short: change 0.125.
        {"half damping", 0.5f, 0.375f, 10, {0.5f, 0.25f}, false, 1, 1, {0.125f}, kBase + 0.25f},
        // Nothing active: no change, converged in the first iteration.
        {"all inactive", 1.0f, 0.5f, 10, {1.0f}, true, 1, 1, {0.0f}, kBase},
    };
    for (const LoopCase& c : cases) {
        SCOPED_TRACE(c.name);
        ClosureEnergyBalanceBuffers b;
        if (c.all_inactive) b.active[0] = 0;
        b.q.damping = c.damping;
        b.q.convergence_tolerance = c.tolerance;
        b.q.max_iterations = c.max_iterations;
        ScriptedHooks hooks;
        hooks.offsets = c.offsets;
        const EnergyBalanceProcessResult r =
            solve_energy_balance_process(b.q, hooks, orvik::kNativeBackendEmbree, "embree.cpu.energy_balance_process");
        EXPECT_EQ(r.iterations, c.iterations);
        EXPECT_EQ(r.converged, c.converged);
        ASSERT_EQ(r.history.size(), c.history.size());
        for (std::size_t k = 0; k < c.history.size(); ++k) {
            if (std::isnan(c.history[k])) {
                EXPECT_TRUE(std::isnan(r.history[k]));
            } else {
                EXPECT_EQ(r.history[k], c.history[k]);
            }
        }
        EXPECT_TRUE(std::isnan(r.final_max_temperature_change) ? std::isnan(r.history.back())
                                                               : r.final_max_temperature_change == r.history.back());
        if (std::isnan(c.temperature)) {
            EXPECT_TRUE(std::isnan(r.temperature[0]));
        } else {
            EXPECT_EQ(r.temperature[0], c.temperature);
        }
        // The inactive element keeps its temperature, reports no fluxes and
        // no convergence; the final evaluation supplies the active one's.
        EXPECT_EQ(r.temperature[1], 290.0f);
        EXPECT_EQ(r.net_radiation[1], 0.0f);
        EXPECT_EQ(r.ground_heat[1], 0.0f);
        EXPECT_EQ(r.element_converged[1], 0);
        if (!c.all_inactive) {
            EXPECT_EQ(r.net_radiation[0], 1.0f);
        }
        EXPECT_EQ(r.execution.workflow, orvik::kNativeWorkflowEnergyBalanceProcess);
    }
}

TEST(PlantClosures, UnconvergedFinalSolveClearsConvergence) {
    ClosureEnergyBalanceBuffers b;
    ScriptedHooks hooks;
    hooks.offsets = {0.0f};
    hooks.solve_converged = 0;
    b.q.max_iterations = 2;
    const EnergyBalanceProcessResult r = solve_energy_balance_process(b.q, hooks, orvik::kNativeBackendEmbree, "x");
    EXPECT_EQ(r.iterations, 2);
    EXPECT_EQ(r.final_max_temperature_change, 0.0f);
    EXPECT_EQ(r.converged, 0);
    EXPECT_EQ(r.element_converged, (Bytes{0, 0}));
}

TEST(PlantClosures, ShortHookResultsAreRefused) {
    const struct {
        const char* hook;
        const char* message;
    } cases[] = {
        {"shortwave", "runtime: native shortwave result length does not match elements"},
        {"longwave", "runtime: native longwave result length does not match elements"},
        {"solve", "runtime: native closure result length does not match elements"},
        {"evaluate", "runtime: native closure diagnostic length does not match elements"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.hook);
        ClosureEnergyBalanceBuffers eb;
        eb.q.precomputed_shortwave = 0;
        ScriptedHooks hooks;
        hooks.short_hook = c.hook;
        EXPECT_EQ(outcome([&] { solve_energy_balance_process(eb.q, hooks, orvik::kNativeBackendEmbree, "x"); }),
                  c.message);
        if (std::string(c.hook) == "shortwave") continue;
        PhotosynthesisBuffers dp;
        ScriptedHooks twin;
        twin.short_hook = c.hook;
        EXPECT_EQ(outcome([&] { solve_dynamic_photosynthesis_process(dp.q, twin, orvik::kNativeBackendEmbree, "x"); }),
                  c.message);
    }
}

TEST(PlantClosures, LoopLimitBelowOneRunsTheFinalPassAlone) {
    Calls calls;
    const ClosureIterationResult r = iterate_energy_balance_closure(
        0, 1.0f, [&] { calls.push_back("exchange"); },
        [&] {
            calls.push_back("step");
            return ClosureStepResult{};
        },
        [&] { calls.push_back("final"); });
    EXPECT_EQ(calls, Calls{"final"});
    EXPECT_EQ(r.iterations, 0);
    EXPECT_TRUE(r.history.empty());
}

TEST(PlantClosures, LongwaveCountsTheBottomOnlyForTwoSidedElements) {
    LongwaveExchange s;
    s.temperature = {300.0f, 300.0f};
    const Floats top{100.0f, 100.0f}, bottom{40.0f, 40.0f}, emissivity{0.5f, 0.5f}, sidedness{1.0f, 1.5f};
    absorb_longwave(s, top, bottom, emissivity, sidedness);
    EXPECT_EQ(s.absorbed_longwave_top, (Floats{50.0f, 50.0f}));
    EXPECT_EQ(s.absorbed_longwave_bottom, (Floats{0.0f, 20.0f}));
    EXPECT_EQ(s.absorbed_longwave, (Floats{50.0f, 70.0f}));
}

}  // namespace
