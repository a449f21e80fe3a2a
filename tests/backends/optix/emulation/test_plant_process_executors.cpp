// The plant-process executors of _trace_nv on the emulated device: the
// physiology workspace's shape and mode rules, the kernels' surplus threads,
// and the energy-balance closure over a stand-in launch (sky longwave only)
// with the scene it leaves behind, also after a failure inside the closure.
#include "backends/optix/emulation/seam.h"
#include "backends/optix/processes/plant_closure_executors.h"
#include "backends/optix/processes/plant_process_executors.h"
#include "backends/optix/processes/plant_process_records.h"
#include "backends/optix/runtime/launch.h"
#include "backends/optix/runtime/optix_context.h"
#include "backends/optix/scene/scene_manager.h"
#include "tests/support/energy_balance_request_fixture.h"
#include "tests/support/expect_error.h"
#include "tests/support/plant_request_buffers.h"

#include <cuda_runtime_api.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <numbers>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

namespace emu = orvik::emulation;
using namespace orvik::optix;
using orvik::MultibandEnergyBalanceResult;
using orvik::physiology::EnergyBalanceProcessResult;
using orvik::physiology::PhysiologyResult;
using orvik::test::EnergyBalanceRequestBuffers;
using orvik::test::PhysiologyBuffers;

// Runs the plant-process executors on the emulated device with a context, a simulator on it and
// small scenes from triangles(). The energy-balance tests pass sky_only in place of a real launch,
// so the longwave a face receives is known in closed form. g_launches and g_refuse_at steer that
// function and outlive a test, so tests that depend on the launch number set them first.
class EmulatedPlantProcesses : public testing::Test {
protected:
    void SetUp() override {
        emu::reset();
        context_ = std::make_unique<OptiXContext>(0, "");
        simulator_ = std::make_unique<Simulator>(*context_, "unused");
    }
    void TearDown() override {
        // The simulator was built on the context, so it goes first; the emulator is reset after
        // both.
        simulator_.reset();
        context_.reset();
        emu::reset();
    }

    // n one-triangle meshes side by side, built.
    std::unique_ptr<SceneManager> triangles(int n) {
        auto scene = std::make_unique<SceneManager>(*context_);
        for (int k = 0; k < n; ++k) {
            // The triangles are one unit wide and start two units apart, so they neither touch nor
            // overlap.
            const float x = 2.0f * static_cast<float>(k);
            scene->add_mesh({{x, 0, 0}, {x + 1, 0, 0}, {x, 1, 0}}, {}, {{0, 1, 2}}, 0, {});
        }
        scene->build();
        return scene;
    }

    std::unique_ptr<OptiXContext> context_;
    std::unique_ptr<Simulator> simulator_;
};

// The stand-in launch: every face sees the sky's longwave radiance over the
// hemisphere, nothing else; a shortwave request is not expected.
int g_launches = 0;
int g_refuse_at = 0;  // refuse the launch of this number (0: none)
MultibandEnergyBalanceResult sky_only(Simulator&, SceneManager& scene, const orvik::EnergyBalanceRequest& q) {
    // The count is raised before the comparison, so the first launch has number 1 and a
    // g_refuse_at of 0 matches none.
    if (++g_launches == g_refuse_at) throw std::runtime_error("refused launch");
    // Deliberately not a runtime_error: the handler in the failure test below does not catch it,
    // so an unexpected request cannot pass for the refused launch.
    if (q.band_type != 1) throw std::logic_error("shortwave launch");
    const auto n = static_cast<std::size_t>(scene.n_primitives());
    // A uniform radiance L over a hemisphere gives an irradiance of pi * L: 100 W m-2 sr-1 becomes
    // about 314.16 W m-2.
    const float received = std::numbers::pi_v<float> * q.sky_lw_radiance;
    // The bottom values are filled only for a two-sided request; otherwise that vector is empty.
    return {std::vector<float>(n, received), q.two_sided ? std::vector<float>(n, received) : std::vector<float>{}};
}

// A call with no counter counts as zero, so callers can compare before and after without knowing
// whether it ever ran.
std::uint64_t calls(const std::string& kind) {
    for (const auto& [name, count] : emu::counters()) {
        if (name == kind) return count;
    }
    return 0;
}

std::vector<float> device_copy(const DeviceCopy& copy) {
    std::vector<float> host(copy.count);
    // An empty copy is returned as it is, without a device call on an address that may not exist.
    if (!host.empty()) {
        cudaMemcpy(host.data(), reinterpret_cast<void*>(copy.address), host.size() * sizeof(float),
                   cudaMemcpyDeviceToHost);
    }
    return host;
}

TEST_F(EmulatedPlantProcesses, WorkspaceKeepsItsShapeModeAndParameters) {
    PhysiologyBuffers b;
    PhysiologyWorkspace workspace(2, 6);
    // This first solve settles the energy-balance mode and the parameters that the later requests
    // are held against.
    const PhysiologyResult first = workspace.solve(b.request());
    ASSERT_EQ(first.temperature.size(), 2u);

    PhysiologyBuffers other_mode;
    other_mode.dynamic_energy_balance = 0;
    orvik::test::expect_error<std::invalid_argument>([&] { workspace.solve(other_mode.request()); },
                                                     "physiology workspace cannot change energy-balance mode");
    PhysiologyBuffers wrong_apar;
    wrong_apar.n_bands = 2;
    // Two elements times two bands make four values, so the request is consistent in itself and is
    // refused only because the workspace was set up for another shape.
    wrong_apar.apar.resize(4);
    // The number of copies before the refused request; the same number afterwards shows that the
    // shape is checked before anything is uploaded.
    const std::uint64_t uploads = calls("cudaMemcpy");
    orvik::test::expect_error<std::invalid_argument>([&] { workspace.solve(wrong_apar.request()); },
                                                     "physiology workspace shape does not match request");
    EXPECT_EQ(calls("cudaMemcpy"), uploads) << "a refused shape uploaded";

    // The first solve fixed the parameters: a changed co2 is not read.
    PhysiologyBuffers changed;
    changed.co2 = {150.0f, 900.0f};
    const PhysiologyResult again = workspace.solve(changed.request());
    EXPECT_EQ(again.an, first.an);
    EXPECT_EQ(again.ci, first.ci);
    EXPECT_EQ(again.temperature, first.temperature);
    // The counter-check: a new workspace does read the changed co2 and gets another assimilation.
    // Without it, the equalities above would also hold if co2 had no effect.
    PhysiologyWorkspace fresh(2, 6);
    EXPECT_NE(fresh.solve(changed.request()).an, first.an);
}

TEST_F(EmulatedPlantProcesses, SurplusThreadsLeaveTheirElementsAlone) {
    // The sizes lie around the block of 128 threads: 1 leaves 127 threads without an item, 128
    // fills the block, and 129 needs a second block, again with 127 to spare.
    for (const int n : {1, 128, 129}) {
        SCOPED_TRACE(n);
        // One guard element past the items, in every output.
        const auto count = static_cast<std::uint64_t>(n) + 1;
        std::vector<DeviceArray<float>> inputs;
        for (int k = 0; k < 20; ++k) inputs.emplace_back(count);
        std::vector<float> ones(count, 1.0f);
        for (const auto& a : inputs) a.upload(ones);
        std::vector<DeviceArray<float>> outputs;
        for (int k = 0; k < 8; ++k) outputs.emplace_back(count);
        DeviceArray<std::uint8_t> converged(count);
        // A value the outputs are filled with beforehand: where it is still found, the kernel has
        // not written.
        std::vector<float> guard(count, -7.0f);
        for (const auto& a : outputs) a.upload(guard);
        std::vector<std::uint8_t> flags(count, 9);
        converged.upload(flags);

        DevicePhysiologyRequest q;
        q.n_elements = n;
        q.n_bands = 1;
        // Addresses of the request's pointer fields, so that the loop below can give each input
        // its own array. The order must name 20 different fields to match the 20 arrays.
        const float** in[] = {&q.apar,
                              &q.temperature,
                              &q.co2,
                              &q.relative_humidity,
                              &q.vcmax25,
                              &q.jmax25,
                              &q.rd25,
                              &q.ball_berry_slope,
                              &q.ball_berry_intercept,
                              &q.quantum_yield,
                              &q.absorbed_shortwave,
                              &q.absorbed_longwave,
                              &q.air_temperature,
                              &q.vapor_pressure,
                              &q.pressure,
                              &q.wind,
                              &q.emissivity,
                              &q.sidedness,
                              &q.leaf_width,
                              &q.stomata_sides};
        for (int k = 0; k < 20; ++k) *in[k] = inputs[static_cast<std::size_t>(k)].data;
        q.temperature = inputs[1].data;
        q.max_iterations = 5;
        q.tolerance = 1e-3f;
        const std::uint64_t launches = calls("cudaLaunchKernel");
        launch_solve_physiology(q, {outputs[0].data, outputs[1].data, outputs[2].data, outputs[3].data, converged.data,
                                    outputs[4].data, outputs[5].data, outputs[6].data, outputs[7].data});
        // One launch covers the items however many blocks it takes.
        EXPECT_EQ(calls("cudaLaunchKernel"), launches + 1);
        EXPECT_EQ(launch_block_count(n), n <= 128 ? 1 : 2);
        for (const auto& a : outputs) {
            std::vector<float> host(count);
            a.download(host);
            // The last item was written and the element after it was not. Checking both rules out
            // a kernel that passes by writing nothing.
            EXPECT_NE(host[static_cast<std::size_t>(n) - 1], -7.0f);
            EXPECT_EQ(host[static_cast<std::size_t>(n)], -7.0f);
        }
        converged.download(flags);
        // The flag array is guarded in the same way, with 9 as its mark.
        EXPECT_EQ(flags[static_cast<std::size_t>(n)], 9);
    }
}

TEST_F(EmulatedPlantProcesses, EnergyBalanceClosesOverTheLaunch) {
    // Both globals keep their values from an earlier test, and a leftover number could refuse a
    // launch here.
    g_launches = 0;
    g_refuse_at = 0;
    auto scene = triangles(2);
    // Sensible exchange only: 100 W m-2 against 10 W m-2 K-1 lifts the leaf 10 K.
    EnergyBalanceRequestBuffers b(2, 295.0f);
    b.top = {100.0f, 100.0f};
    b.bottom = {0.0f, 0.0f};
    b.albedo = {0.0f, 0.0f};
    b.latent = {0.0f, 0.0f};
    b.ground = {0.0f, 0.0f};
    b.sensible = {10.0f, 10.0f};
    // Almost no longwave exchange, so the balance comes down to 100 W m-2 taken up against the
    // sensible term.
    b.emissivity = {1e-6f, 1e-6f};
    b.sidedness = {1.0f, 1.0f};
    // Element 1 takes no part: it keeps its 295 K, reports zero fluxes and is not marked as
    // converged, yet the run as a whole still counts as converged.
    b.active = {1, 0};
    b.q.sky_lw_radiance = 0.0f;
    b.q.max_iterations = 200;
    b.q.convergence_tolerance = 1e-3f;
    b.q.newton_tolerance = 1e-4f;
    EnergyBalanceProcessResult r;
    run_energy_balance_process(*simulator_, *scene, &sky_only, r, b.q);
    // 100 / 10 = 10 K above the air; the tolerance leaves room for the iteration's stopping
    // criteria and the tiny emissivity.
    EXPECT_NEAR(r.temperature[0], b.q.air_temperature + 10.0f, 0.01f);
    EXPECT_EQ(r.element_converged[0], 1);
    EXPECT_EQ(r.converged, 1);
    EXPECT_EQ(r.temperature[1], 295.0f);
    EXPECT_EQ(r.element_converged[1], 0);
    EXPECT_EQ(r.sensible_heat[1], 0.0f);
    EXPECT_EQ(r.net_radiation[1], 0.0f);
    EXPECT_EQ(r.execution.executor, "optix.cuda.energy_balance_process");
    // No field-program requirements were set on this scene, so the key stays empty; the test
    // further down covers the other case.
    EXPECT_TRUE(r.execution.field_program_key.empty());
    // The scene keeps the request's emissivities and the closure's temperatures.
    EXPECT_EQ(device_copy(scene->process_device_inputs().primitive_emissivities), b.emissivity);
    EXPECT_EQ(device_copy(scene->process_device_inputs().primitive_temperatures), r.temperature);

    // A sky of 100 W m-2 sr-1: an emissivity-0.9 leaf absorbs 0.9 pi 100 on
    // top, and with one side nothing below.
    b.emissivity = {0.9f, 0.9f};
    // Element 0 absorbs on top only, element 1 on both sides.
    b.sidedness = {1.0f, 2.0f};
    b.active = {1, 1};
    b.q.sky_lw_radiance = 100.0f;
    run_energy_balance_process(*simulator_, *scene, &sky_only, r, b.q);
    // About 282.74 W m-2. The two-sided leaf absorbs twice that, about 565.49, so its tolerance is
    // doubled as well.
    const float sky = 0.9f * std::numbers::pi_v<float> * 100.0f;
    EXPECT_NEAR(r.absorbed_longwave_top[0], sky, 1e-3f);
    EXPECT_EQ(r.absorbed_longwave_bottom[0], 0.0f);
    EXPECT_NEAR(r.absorbed_longwave_bottom[1], sky, 1e-3f);
    EXPECT_NEAR(r.absorbed_longwave[1], 2.0f * sky, 2e-3f);
}

TEST_F(EmulatedPlantProcesses, EnergyBalanceRefusalsComeFirstAndChangeNothing) {
    auto scene = triangles(1);
    scene->set_primitive_emissivities({0.5f});
    // Two elements against a scene of one triangle.
    EnergyBalanceRequestBuffers b(2);
    EnergyBalanceProcessResult r;
    const std::uint64_t allocations = calls("cudaMalloc");
    orvik::test::expect_error<std::invalid_argument>(
        [&] { run_energy_balance_process(*simulator_, *scene, &sky_only, r, b.q); },
        "energy balance element count must match the scene");
    // The mismatch is found before any device memory is requested.
    EXPECT_EQ(calls("cudaMalloc"), allocations);
    // A successful run replaces the scene's emissivities with the request's, so the old 0.5 shows
    // that the refusal came before that step.
    EXPECT_EQ(scene->primitive_inputs().primitive_emissivities(), std::vector<float>{0.5f});
}

TEST_F(EmulatedPlantProcesses, FieldProgramOfTheEnergyBalance) {
    auto scene = triangles(1);
    EnergyBalanceRequestBuffers b(1);
    b.q.sky_lw_radiance = 0.0f;
    // An opaque text: the test only expects it back unchanged in the execution record.
    const std::string identity(64, 'c');
    // Set before the run, which copies the profile, key and requirements into its result.
    scene->field_program_state().set_requirements("energy_balance", "constant", 0, 0, 0, 0, 0, 0, 8, 1, false, 1,
                                                  identity);
    EnergyBalanceProcessResult r;
    run_energy_balance_process(*simulator_, *scene, &sky_only, r, b.q);
    EXPECT_EQ(r.execution.field_program_profile, "constant");
    EXPECT_EQ(r.execution.field_program_key, "optix:energy_balance:mesh:constant:128:v1");
    EXPECT_EQ(r.execution.field_program_requirements, identity);
    EXPECT_EQ(r.execution.field_program_source_sha256, kEnergyBalanceProcessSourceSha256);
}

// A failure inside the closure (a refused launch or allocation) puts the
// host inputs and their device copies back, and the same run afterwards
// equals one on a fresh scene.
TEST_F(EmulatedPlantProcesses, AFailedClosureRestoresTheSceneAndItsDeviceCopies) {
    EnergyBalanceRequestBuffers b(2);
    b.q.max_iterations = 3;
    // Gives the reference run and both faulty runs the same starting state, with values that
    // differ between the elements so that swapped entries would show.
    const auto prepared = [&] {
        auto scene = triangles(2);
        scene->set_primitive_temperatures({300.0f, 301.0f});
        scene->set_primitive_emissivities({0.5f, 0.6f});
        return scene;
    };
    EnergyBalanceProcessResult fresh;
    g_launches = 0;
    g_refuse_at = 0;
    // The scene is a temporary that lives until the call has returned; only the result is kept for
    // comparison.
    run_energy_balance_process(*simulator_, *prepared(), &sky_only, fresh, b.q);

    for (const std::string fault : {"launch", "allocation"}) {
        SCOPED_TRACE(fault);
        auto scene = prepared();
        // Taken after the scene is prepared, so the scene's own buffers are part of the expected
        // count.
        const std::pair<std::uint64_t, std::uint64_t> live = emu::live_allocations();
        g_launches = 0;
        // The second launch is refused, so the closure has already been through one launch when it
        // fails.
        g_refuse_at = fault == "launch" ? 2 : 0;
        // Armed after the scene is prepared, so the scene's own allocations do not use up the
        // fault.
        if (fault == "allocation") emu::fail_next("cudaMalloc", 4);
        EnergyBalanceProcessResult r;
        try {
            run_energy_balance_process(*simulator_, *scene, &sky_only, r, b.q);
            ADD_FAILURE() << "the run did not fail";
        } catch (const std::runtime_error& e) {
            // rfind with position 0 tests for a prefix, so the CUDA error text after "cudaMalloc:
            // " is left open.
            EXPECT_EQ(std::string(e.what()).rfind(fault == "launch" ? "refused launch" : "cudaMalloc: ", 0), 0u)
                << e.what();
        }
        EXPECT_EQ(emu::live_allocations(), live);
        const auto& inputs = scene->primitive_inputs();
        EXPECT_EQ(inputs.primitive_temperatures(), (std::vector<float>{300.0f, 301.0f}));
        EXPECT_EQ(inputs.primitive_emissivities(), (std::vector<float>{0.5f, 0.6f}));
        // The device copies are read back separately, because restoring the host vectors alone
        // would leave the next launch with the failed run's values.
        EXPECT_EQ(device_copy(scene->process_device_inputs().primitive_temperatures),
                  (std::vector<float>{300.0f, 301.0f}));
        EXPECT_EQ(device_copy(scene->process_device_inputs().primitive_emissivities), (std::vector<float>{0.5f, 0.6f}));
        // Lifts the refusal, so the repeated run is not stopped by it.
        g_refuse_at = 0;
        run_energy_balance_process(*simulator_, *scene, &sky_only, r, b.q);
        // Exact equality with the run on a fresh scene: any state left over from the failure would
        // alter the iteration and its history.
        EXPECT_EQ(r.temperature, fresh.temperature);
        EXPECT_EQ(r.absorbed_longwave, fresh.absorbed_longwave);
        EXPECT_EQ(r.history, fresh.history);
    }
}

}  // namespace
