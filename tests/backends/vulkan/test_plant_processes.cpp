// The plant processes on Vulkan: the element library of
// photosynthesis_process.spv against its C++, the physiology workspace's
// shape, mode and index limits, the fixed-energy solver against the leaf
// energy balance, and the closures' longwave hook.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <vector>

#include "physiology/leaf_inputs.h"
#include "backends/vulkan/processes/plant_closure_executors.h"
#include "backends/vulkan/processes/plant_process_executors.h"
#include "backends/vulkan/runtime/context.h"
#include "backends/vulkan/scene/scene_manager.h"
#include "physiology/device/leaf_energy_balance.h"
#include "physiology/device/plant_process_elements.h"
#include "tests/backends/vulkan/twins/plant_element_twin_records.h"
#include "tests/support/energy_balance_request_fixture.h"
#include "tests/support/leaf_fixtures.h"
#include "tests/support/plant_request_buffers.h"
#include "tests/support/scenes.h"
#include "twin_harness.h"
#include "vulkan_test_support.h"

namespace orvik::vulkan {
namespace {

using namespace twins;
using namespace testing;
using namespace orvik::physiology;
using ::testing::IsEmpty;
using ::testing::StrEq;
using ::testing::ThrowsMessage;

// Builds the record of one twin case. Values grow with the band number k, so a band that is mixed
// up or dropped changes the sums. The caller keeps the band count within the record's arrays; with
// more than four bands the driver fraction, 0.7, 0.5, 0.3, 0.1, would fall below zero.
PlantElementTwinCase element_case(const std::vector<float>& wavelengths, bool selected, bool active, float f,
                                  uint8_t formulation, bool fluorescent) {
    // Value initialisation leaves the bands past n_bands at zero.
    PlantElementTwinCase c{};
    c.n_bands = static_cast<int>(wavelengths.size());
    for (int b = 0; b < c.n_bands; ++b) {
        const float k = static_cast<float>(b + 1);
        c.wavelengths[b] = wavelengths[b];
        c.top[b] = 40.0f * k;
        c.bottom[b] = 10.0f * k;
        c.direct[b] = 30.0f * k;
        // The selected spectra are filled in even when the flag below is 0, so a shader that
        // ignored the flag would give other numbers than the host.
        c.selected_top[b] = 20.0f * k;
        c.selected_bottom[b] = 5.0f;
        c.selected_direct[b] = 25.0f * k;
        c.driver_fraction[b] = 0.9f - 0.2f * k;
    }
    c.selected = selected ? 1u : 0u;
    c.is_active = active ? 1u : 0u;
    c.sunlit_fraction = f;
    // The leaf is copied field by field into the record, while the host side of the test calls
    // lit_leaf again with the same formulation. A leaf value changed here alone would make the two
    // sides solve different leaves.
    const LeafPhotosynthesisInput leaf = orvik::test::lit_leaf(formulation);
    c.co2 = leaf.co2;
    c.relative_humidity = leaf.relative_humidity;
    c.vcmax25 = leaf.vcmax25;
    c.jmax25 = leaf.jmax25;
    c.rd25 = leaf.rd25;
    c.ball_berry_slope = leaf.ball_berry_slope;
    c.ball_berry_intercept = leaf.ball_berry_intercept;
    c.quantum_yield = leaf.quantum_yield;
    c.max_iterations = leaf.max_iterations;
    c.tolerance = leaf.tolerance;
    c.formulation = leaf.formulation;
    c.pressure = leaf.pressure;
    c.oxygen = leaf.oxygen;
    c.vapor_pressure = leaf.vapor_pressure;
    // The two temperatures differ, so swapping the sunlit and the shaded solve shows in the
    // results.
    c.t_sunlit = 303.0f;
    c.t_shaded = 296.0f;
    c.fluorescent = fluorescent ? 1u : 0u;
    return c;
}

TEST_F(TwinTest, PlantProcessElementsMatchTheHost) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Bands inside PAR, at both ends and just beyond, and a NaN band.
    const std::vector<std::vector<float>> band_sets{
        {550.0f}, {400.0f, 700.0f}, {399.9f, 450.0f, 700.1f, 650.0f}, {450.0f, nan, 800.0f}, {}};
    // The nested loops give 5 band sets x 2 x 3 x 2 = 60 cases; the inactive and the clamped one
    // make 62.
    std::vector<PlantElementTwinCase> cases;
    for (const auto& bands : band_sets) {
        for (const bool selected : {false, true}) {
            for (const float f : {0.0f, 0.4f, 1.0f}) {
                for (const uint8_t formulation : {uint8_t{0}, uint8_t{1}}) {
                    // Formulation 1 always runs with fluorescence, formulation 0 only at a sunlit
                    // fraction of 1, so formulation 0 is covered with and without it.
                    cases.push_back(element_case(bands, selected, true, f, formulation, formulation == 1 || f > 0.5f));
                }
            }
        }
    }
    cases.push_back(element_case({550.0f}, false, false, 0.4f, 1, true));  // inactive
    // Direct above the driving share: the shaded part clamps at 0.
    PlantElementTwinCase clamped = element_case({550.0f}, false, true, 1.0f, 1, true);
    // The direct part becomes 500 where top and bottom together are 50.
    clamped.direct[0] = 500.0f;
    cases.push_back(clamped);

    // All cases go to the device in one run, and result i belongs to case i.
    const auto device = run_twin<PlantElementTwinResult>(*context, twin_program("twin_plant_process_elements"), cases);
    TwinComparison cmp;
    for (size_t i = 0; i < cases.size(); ++i) {
        // The host reads its band inputs from the same record the device got, through pointers
        // into it, so the two cannot drift apart.
        const PlantElementTwinCase& c = cases[i];
        const AbsorbedSpectraRow total{c.top, c.bottom, c.direct};
        const AbsorbedSpectraRow selected{c.selected_top, c.selected_bottom, c.selected_direct};
        // The host is told of a missing selection by a null pointer, the device by the flag in the
        // record.
        const AbsorbedParElementOutputs par =
            extract_absorbed_par_element(c.n_bands, c.wavelengths, total, c.driver_fraction,
                                         c.selected ? &selected : nullptr, c.sunlit_fraction, c.is_active != 0);
        LeafPhotosynthesisInput leaf = orvik::test::lit_leaf(static_cast<uint8_t>(c.formulation));
        const SunlitShadedPhotosynthesis s =
            sunlit_shaded_photosynthesis(leaf, par, c.sunlit_fraction, c.t_sunlit, c.t_shaded, c.fluorescent != 0);
        const PlantElementTwinResult& d = device[i];
        const struct {
            const char* name;
            float device, host;
        } par_values[] = {{"apar", d.apar, par.apar},
                          {"apar_total", d.apar_total, par.apar_total},
                          {"apar_sunlit", d.apar_sunlit, par.apar_sunlit},
                          {"apar_shaded", d.apar_shaded, par.apar_shaded},
                          {"apar_total_sunlit", d.apar_total_sunlit, par.apar_total_sunlit},
                          {"apar_total_shaded", d.apar_total_shaded, par.apar_total_shaded}};
        // The absorbed PAR values are plain sums and products and use the default bound; the
        // outputs of the iterative leaf solve below get the wider-purpose kSolveBound, and the
        // convergence flag must agree exactly.
        for (const auto& v : par_values) cmp.close(v.name, i, v.device, v.host);
        cmp.close("an", i, d.an, s.an, kSolveBound);
        cmp.close("gs", i, d.gs, s.gs, kSolveBound);
        cmp.close("phi_f", i, d.phi_f, s.phi_f, kSolveBound);
        cmp.close("an_sunlit", i, d.an_sunlit, s.an_sunlit, kSolveBound);
        cmp.close("an_shaded", i, d.an_shaded, s.an_shaded, kSolveBound);
        cmp.exact("converged", i, d.converged, uint{s.converged});
    }
    // Mismatches are collected over all cases and reported together, so one bad case does not hide
    // the others.
    EXPECT_THAT(cmp.failures(), IsEmpty()) << describe(cmp);
}

// The context is a member of the fixture, so it outlives the scenes, workspaces and solvers that
// the test bodies build on it as locals.
class PlantProcessSceneTest : public DeviceTest {
protected:
    VulkanContext context{0, ""};
};

TEST_F(PlantProcessSceneTest, WorkspaceServesOneShapeAndTheModeOfItsFirstSolve) {
    VulkanSceneManager scene(&context, kTraceShader);
    // The pipeline family comes from the scene and is shared by the three workspaces of this test;
    // the mode is fixed per workspace, not per family.
    const PipelineFamily family = ensure_process_pipeline(scene, kPhysiologyProgram);
    orvik::test::PhysiologyBuffers b;  // two leaves, three bands
    b.dynamic_energy_balance = 0;
    b.return_photosynthesis = 0;
    // The last two arguments are the element count and the total of APAR values: 2 leaves x 3
    // bands = 6.
    VulkanPhysiologyWorkspace workspace(context, family, 2, 6);

    // Made for one APAR value per element, a workspace refuses a request with two.
    VulkanPhysiologyWorkspace narrow(context, family, 2, 2);
    orvik::test::PhysiologyBuffers two_bands;
    two_bands.n_bands = 2;
    // 2 leaves x 2 bands = 4 values against the 2 the workspace was made for. The leaf count still
    // matches, so the refusal rests on the APAR count.
    two_bands.apar.resize(4);
    EXPECT_THAT([&] { narrow.solve(two_bands.request()); },
                ThrowsMessage<std::invalid_argument>(StrEq("physiology workspace shape does not match request")));

    // Without full output only converged comes back; without the energy
    // balance no temperature.
    const PhysiologyResult first = workspace.solve(b.request());
    // The flags come back with either output setting, so a caller can check convergence without
    // asking for the full output.
    EXPECT_EQ(first.converged, (std::vector<uint8_t>{1, 1}));
    for (const auto* v : {&first.an, &first.gs, &first.ci, &first.phi_f, &first.temperature, &first.net_radiation,
                          &first.sensible_heat, &first.latent_heat}) {
        EXPECT_TRUE(v->empty());
    }

    // The first solve fixed the mode: an energy-balance solve is refused and
    // the workspace goes on solving as before.
    b.dynamic_energy_balance = 1;
    // The request is built inside the lambda, after the flag was changed, so it carries the new
    // mode.
    EXPECT_THAT([&] { workspace.solve(b.request()); },
                ThrowsMessage<std::invalid_argument>(StrEq("physiology workspace cannot change energy-balance mode")));
    b.dynamic_energy_balance = 0;
    // The amount of output may change from one solve to the next on the same workspace; only the
    // energy-balance mode is fixed.
    b.return_photosynthesis = 1;
    const PhysiologyResult again = workspace.solve(b.request());
    // Equal flags after the refused solve show that the refusal left the workspace usable.
    EXPECT_EQ(again.converged, first.converged);
    EXPECT_EQ(again.an.size(), 2u);
    EXPECT_TRUE(again.temperature.empty());

    // In energy-balance mode the temperature comes back also without full output.
    VulkanPhysiologyWorkspace coupled(context, family, 2, 6);
    // A workspace that has not solved yet accepts the energy balance as its first mode, with the
    // same buffers that the other one refused.
    b.dynamic_energy_balance = 1;
    b.return_photosynthesis = 0;
    const PhysiologyResult leaf = coupled.solve(b.request());
    EXPECT_EQ(leaf.temperature.size(), 2u);
    EXPECT_TRUE(leaf.an.empty() && leaf.net_radiation.empty());
}

TEST_F(PlantProcessSceneTest, CountsBeyondThirtyTwoBitIndicesAreRefusedBeforeAnyBuffer) {
    VulkanSceneManager scene(&context, kTraceShader);
    const PipelineFamily family = ensure_process_pipeline(scene, kPhysiologyProgram);
    // 65536 elements of 32768 bands: 2^31 APAR values, one past the last
    // index a 32-bit push word reaches. Nothing of that size is allocated.
    EXPECT_THAT(
        [&] { VulkanPhysiologyWorkspace(context, family, 65536, int64_t{1} << 31); },
        ThrowsMessage<std::invalid_argument>(StrEq("physiology workspace APAR exceeds native device indexing")));
    // Both counts are 2^31 here, and the message names the elements, so the element count is
    // checked before the APAR count.
    EXPECT_THAT(
        [&] { VulkanPhysiologyWorkspace(context, family, int64_t{1} << 31, int64_t{1} << 31); },
        ThrowsMessage<std::invalid_argument>(StrEq("physiology workspace elements exceeds native device indexing")));
}

// The fixed-energy solves of energy_balance_process.spv against the leaf
// energy balance they run, element by element, over leaves that converge,
// run into the temperature window, radiate only or take no part, at two
// iteration limits.
TEST_F(PlantProcessSceneTest, FixedEnergySolverSolvesTheLeafEnergyBalanceOfEveryActiveElement) {
    VulkanSceneManager scene(&context, kTraceShader);
    // One row of inputs per element. The values are spread into the request's arrays below, which
    // hold one entry per element.
    struct Leaf {
        float temperature, shortwave, longwave, emissivity, sidedness, sensible, latent, ground;
        uint8_t active;
    };
    const std::vector<Leaf> leaves{
        {280.0f, 600.0f, 0.0f, 0.9f, 1.0f, 15.0f, 0.002f, 20.0f, 1},
        {310.0f, 900.0f, 350.0f, 0.97f, 2.0f, 5.0f, 0.01f, -30.0f, 1},
        {250.0f, 1200.0f, 100.0f, 0.1f, 1.0f, 0.5f, 0.0f, 0.0f, 1},  // balance far above the window
        {330.0f, 0.0f, 0.0f, 1.0f, 2.0f, 0.0f, 0.0f, 0.0f, 1},  // radiates only
        {290.0f, 300.0f, 300.0f, 0.95f, 1.5f, 20.0f, 0.004f, 5.0f, 0},  // inactive
        {300.0f, 200.0f, 800.0f, 0.98f, 2.0f, 30.0f, 0.02f, 0.0f, 1},
    };
    const size_t n = leaves.size();
    // The loop fills the arrays held by b, while the solver and the host input are given only b.q.
    // The arrays are written in place, at the size the constructor gave them.
    orvik::test::EnergyBalanceRequestBuffers b(n);
    // The 5000 of other_shortwave matches no leaf, so a second solve that did read it would miss
    // the host's net radiation clearly.
    std::vector<float> t(n), lw(n), other_shortwave(n, 5000.0f);
    for (size_t i = 0; i < n; ++i) {
        const Leaf& l = leaves[i];
        t[i] = l.temperature;
        lw[i] = l.longwave;
        b.top[i] = l.shortwave;  // the total the solves receive
        b.active[i] = l.active;
        b.emissivity[i] = l.emissivity;
        b.sidedness[i] = l.sidedness;
        b.sensible[i] = l.sensible;
        b.latent[i] = l.latent;
        b.ground[i] = l.ground;
    }
    EnergyBalanceProcessRequest& q = b.q;
    q.air_temperature = 293.0f;
    q.vapor_pressure = 1200.0f;
    // The host solve takes this same tolerance, so both sides judge convergence by one criterion.
    q.newton_tolerance = 1e-4f;
    // The shortwave handed to the solver and to the host is the same array that fills the
    // request's top side.
    const std::vector<float>& sw = b.top;
    // What the CPU closure's fixed-energy solve gives element i.
    const auto host_input = [&](size_t i, float temperature, int32_t iterations) {
        // Builds the host's input for element i from the request the solver was made with. Only
        // the iteration limit is passed in, because the test also asks for zero iterations, which
        // evaluates the energy terms at the given temperature without moving it.
        LeafEnergyBalanceInput in = energy_balance_input(q, i, temperature, sw[i], lw[i]);
        in.max_iterations = iterations;
        in.tolerance = q.newton_tolerance;
        return in;
    };
    const auto near = [](float device, float host) {
        // A relative bound with an absolute floor: at 300 the two may differ by 0.03 + 0.001 =
        // 0.031, and a host value of 0 still allows 0.001.
        return std::abs(device - host) <= 1e-4f * std::abs(host) + 1e-3f;
    };

    // A limit of 1 compares the state after a single step, where the temperature and the flag have
    // to match the host whether or not the leaf has converged; 50 leaves room to converge.
    for (const int32_t iterations : {1, 50}) {
        SCOPED_TRACE(iterations);
        q.newton_max_iterations = iterations;
        // The solver is made anew after the limit is set. A solver kept from the round before
        // would also keep the shortwave of its first solve.
        VulkanFixedEnergySolver solver(scene, q);
        // Solving returns the temperatures and flags alone.
        const FixedEnergyResult solved = solver.solve(t, sw, lw, true);
        ASSERT_EQ(solved.temperature.size(), n);
        ASSERT_EQ(solved.converged.size(), n);
        EXPECT_TRUE(solved.net_radiation.empty() && solved.sensible_heat.empty() && solved.latent_heat.empty() &&
                    solved.emitted_longwave.empty());
        // The run's shortwave is the first solve's: another one is not read.
        const FixedEnergyResult terms = solver.solve(solved.temperature, other_shortwave, lw, false);
        // With the last argument false the same solver evaluates the energy terms at the
        // temperatures passed in instead of solving for them.
        ASSERT_EQ(terms.emitted_longwave.size(), n);
        for (size_t i = 0; i < n; ++i) {
            SCOPED_TRACE(i);
            if (b.active[i] == 0) {
                // An inactive element gets its input temperature back unchanged and counts as not
                // converged; its terms are exactly 0, so sums over all elements need no mask.
                EXPECT_EQ(solved.temperature[i], t[i]);
                EXPECT_EQ(solved.converged[i], 0);
                EXPECT_EQ(terms.net_radiation[i], 0.0f);
                EXPECT_EQ(terms.emitted_longwave[i], 0.0f);
                continue;
            }
            // The host starts from the same initial temperature under the same limit, so both take
            // the same path, also when they stop early.
            const LeafEnergyBalanceResult host = solve_leaf_energy_balance(host_input(i, t[i], iterations));
            EXPECT_TRUE(near(solved.temperature[i], host.temperature))
                << solved.temperature[i] << " " << host.temperature;
            EXPECT_EQ(solved.converged[i], host.converged);
            // The host terms are taken at the temperature the device found, not at the host's own.
            // The small difference allowed between the two temperatures therefore does not add to
            // the error of the fluxes.
            const LeafEnergyBalanceResult at = solve_leaf_energy_balance(host_input(i, solved.temperature[i], 0));
            // Evaluating the terms must not move the temperature, hence the exact comparison.
            EXPECT_EQ(terms.temperature[i], solved.temperature[i]);
            // No iteration runs in this call, so the flag stays 0 even for an element that
            // converged in the solve before.
            EXPECT_EQ(terms.converged[i], 0);
            EXPECT_TRUE(near(terms.net_radiation[i], at.net_radiation)) << terms.net_radiation[i];
            EXPECT_TRUE(near(terms.sensible_heat[i], at.sensible_heat)) << terms.sensible_heat[i];
            EXPECT_TRUE(near(terms.latent_heat[i], at.latent_heat)) << terms.latent_heat[i];
            EXPECT_TRUE(near(terms.emitted_longwave[i], at.emitted_longwave)) << terms.emitted_longwave[i];
        }
    }
}

// A closed inward-facing unit cube under a longwave sky, and no compiler
// Field requirements: every top face sees the others, every bottom face the
// sky.
TEST_F(PlantProcessSceneTest, LongwaveHookRunsWithoutRequirementsAndDropsSingleSidedBottoms) {
    VulkanSceneManager scene(&context, kTraceShader);
    scene.add_material(0, 0, {}, 0, "");
    orvik::test::add_closed_cavity(scene, {0, 0, 0}, {1, 1, 1}, 0);
    scene.build();
    // Guards the premise of the test: with requirements present the hook would not be running in
    // the state this test is about.
    ASSERT_FALSE(scene.field_program_state().has_requirements());

    // The cube has six sides of two triangles, so every per-face array has 12 entries.
    std::vector<float> emissivity(12), sidedness(12);
    for (size_t i = 0; i < 12; ++i) {
        // The periods 3 and 2 pair each emissivity with each sidedness within the first six faces:
        // face 0 has 0.5 and 1, face 3 has 0.5 and 2.
        emissivity[i] = i % 3 == 0 ? 0.5f : 0.95f;
        sidedness[i] = i % 2 == 0 ? 1.0f : 2.0f;
    }
    // Both requests carry the same surface values, sample count and sky radiance, so one reference
    // run serves both hooks.
    EnergyBalanceProcessRequest energy_balance;
    energy_balance.emissivity = emissivity;
    energy_balance.sidedness = sidedness;
    energy_balance.n_samples = 64;
    energy_balance.sky_lw_radiance = 100.0f;
    DynamicPhotosynthesisRequest photosynthesis;
    photosynthesis.emissivity = emissivity;
    photosynthesis.sidedness = sidedness;
    photosynthesis.n_samples = 64;
    photosynthesis.sky_lw_radiance = 100.0f;

    // What the faces receive at the temperatures the hook sets.
    scene.primitive_inputs().set_primitive_temperatures(std::vector<float>(12, 300.0f), 12);
    // The reference for the exact comparisons below. They hold only while this call and the hooks
    // use the same 64 samples, sky of 100 and temperatures of 300, and the transport repeats its
    // result for equal input.
    const EnergyBalanceTransportResult received =
        scene.run_energy_balance_gpu(1, 64, 0.0f, 0.0f, 100.0f, 0.0f, 0.0f, 1.0f, true, {});
    ASSERT_EQ(received.bottom.size(), 12u);
    for (const bool dynamic : {false, true}) {
        SCOPED_TRACE(dynamic ? "dynamic photosynthesis" : "energy balance");
        // Each round starts from a new state with nothing but the temperatures set, so the
        // absorbed values checked below come from this hook and not from the round before.
        LongwaveExchange state;
        state.temperature.assign(12, 300.0f);
        if (dynamic) {
            exchange_photosynthesis_longwave(scene, photosynthesis, state);
        } else {
            exchange_energy_balance_longwave(scene, energy_balance, state);
        }
        // The transport emits at the temperatures held by the scene, so the scene has to hold
        // those of the state after the hook.
        EXPECT_EQ(scene.primitive_inputs().primitive_temperatures(), state.temperature);
        for (size_t i = 0; i < 12; ++i) {
            // What a face absorbs is its emissivity times what it receives: face 0 takes half of
            // the incoming longwave, face 1 takes 0.95 of it.
            EXPECT_EQ(state.absorbed_longwave_top[i], emissivity[i] * received.top[i]) << i;
            // Longwave does arrive at the bottom of every face. Without this check, a zero on a
            // single-sided face could mean that nothing reached it.
            ASSERT_GT(received.bottom[i], 0.0f) << i;
            // Face 0 has sidedness 1 and drops its bottom share; face 3 has sidedness 2 and keeps
            // 0.5 of what its bottom receives.
            const float bottom = sidedness[i] > 1.0f ? emissivity[i] * received.bottom[i] : 0.0f;
            EXPECT_EQ(state.absorbed_longwave_bottom[i], bottom) << i;
            // The total is the sum of the two sides after the drop, so for a single-sided face it
            // equals the top alone.
            EXPECT_EQ(state.absorbed_longwave[i], state.absorbed_longwave_top[i] + state.absorbed_longwave_bottom[i]);
        }
    }
}

}  // namespace
}  // namespace orvik::vulkan
