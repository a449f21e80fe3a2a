// Publication of a hand-made joint result into an OptiX scene on the
// emulated device: the refusals and faults that must change nothing, the
// swaps that install the result whole, and the Turbid state that goes in
// with its generation or not at all; and the staged uploads a joint run
// makes for its publication, which an armed scene fault fails.
#include <cuda_runtime_api.h>
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "backends/optix/emulation/seam.h"
#include "backends/optix/processes/joint_result.h"
#include "backends/optix/processes/joint_run.h"
#include "backends/optix/runtime/optix_context.h"
#include "tests/backends/optix/emulation/turbid_state_scene.h"
#include "tests/support/expect_error.h"

namespace {

namespace emu = orvik::emulation;
using orvik::optix::DeviceCopy;
using orvik::optix::JointThermoPhysiologyResult;
using orvik::optix::OptiXContext;
using orvik::optix::SceneManager;
using orvik::test::on_device;

// Checks that publishing a joint result moves its device buffers into the scene, and that a
// publication which throws leaves the observed state as it was. Most tests build a scene, make a
// result by hand, arm a fault or spoil an input, and compare observe() tuples from before and
// after the call. A successful publication empties or swaps the result's buffers, so staged values
// and addresses have to be read beforehand. The parameterized test at the end needs no
// publication: it uploads six arrays in order through one shared counter.
struct JointScene : orvik::test::TurbidStateScene {
    explicit JointScene(OptiXContext& context) : TurbidStateScene(context) {}
    using SceneManager::mutable_joint_counters;

    // Two primitives on one instance.
    void add_quad() {
        // Triangles 0-1-2 and 0-2-3 share the four corners, so one call gives 2 primitives and 1
        // instance, the counts of hand_made_result(2, 1). A second call brings the scene to 4
        // primitives and 2 instances.
        add_instance(static_cast<std::int32_t>(
                         add_mesh({{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}}, {}, {{0, 1, 2}, {0, 2, 3}}, 0, {})),
                     0, 0, 0, 1);
    }
};

// Everything a publication may change, to compare before and after.
using Observed = std::tuple<orvik::physiology::JointResidencyCounters, std::uint64_t, std::uint64_t, bool,
                            std::array<CUdeviceptr, 6>, std::vector<float>, std::vector<float>, std::vector<float>,
                            std::uint64_t, std::vector<std::uint64_t>, std::uint64_t>;
// The vectors are copied into the tuple, so a later change in the scene cannot reach an earlier
// observation. The live allocation count shows a buffer that a failed call leaked or freed.
Observed observe(const JointScene& s) {
    const auto& inputs = s.primitive_inputs();
    return {s.joint_counters(),
            s.joint_transport_traces(),
            s.joint_publication().joint_state_id,
            s.has_joint_values(),
            s.joint_thermal_addresses(),
            inputs.primitive_temperatures(),
            inputs.primitive_emissivities(),
            inputs.instance_turbid_thermal_state().emissivity,
            inputs.process_field_revision(),
            s.counters(),
            emu::live_allocations().first};
}

// A result for P primitives and N instances whose arrays carry `base`.
JointThermoPhysiologyResult hand_made_result(std::uint32_t p, std::uint32_t n, float base = 300.0f) {
    // With p = 2, n = 1 and the default base, the primitives are at 300 and 301 with emissivities
    // 0.9 and 0.91, and the instance is at 305 sunlit and 295 shaded. Another base keeps two
    // results distinguishable after a swap.
    JointThermoPhysiologyResult r;
    r.publication.joint_state_id = 17;
    r.publication.converged = 1;
    // A publication without this buffer is refused. It is allocated even for p = 0 and n = 0,
    // which the empty scene test has to allow for when it counts allocations.
    r.generation = on_device(std::vector<float>(26, 1.0f));
    r.transport_traces = 2;
    r.iteration_dispatches = 3;
    r.scalar_downloads = 4;
    orvik::optix::JointThermalSnapshot& t = r.thermal;
    for (std::uint32_t k = 0; k < p; ++k) {
        t.primitive_temperature.push_back(base + k);
        t.primitive_emissivity.push_back(0.9f + 0.01f * k);
    }
    t.instance_temperature_sunlit.assign(n, base + 5);
    t.instance_temperature_shaded.assign(n, base - 5);
    t.instance_sunlit_fraction.assign(n, 0.4f);
    t.instance_emissivity.assign(n, 0.97f);
    // This order is the index order of staged_thermal.arrays: 0 and 1 hold one value per
    // primitive, 2 to 5 one per instance. Tests depend on it, for example when they release index
    // 3 to lose the shaded temperatures.
    const std::vector<float>* host[6] = {&t.primitive_temperature,       &t.primitive_emissivity,
                                         &t.instance_temperature_sunlit, &t.instance_temperature_shaded,
                                         &t.instance_sunlit_fraction,    &t.instance_emissivity};
    for (std::size_t k = 0; k < 6; ++k) {
        // An empty array gets no allocation and keeps its default entry, so a result for an empty
        // scene has six zero addresses.
        if (host[k]->empty()) continue;
        // release() takes the address out of the temporary owner, so the buffer outlives this
        // statement. The count is in values, not bytes.
        r.staged_thermal.arrays[k] = DeviceCopy{on_device(*host[k]).release(), host[k]->size()};
    }
    r.staged_thermal.primitive_count = p;
    r.staged_thermal.instance_count = n;
    return r;
}

class EmulatedJointPublication : public orvik::test::EmulatedDeviceTest {
protected:
    void SetUp() override {
        EmulatedDeviceTest::SetUp();
        context_ = std::make_unique<OptiXContext>(0, "");
        scene_ = std::make_unique<JointScene>(*context_);
    }
    void TearDown() override {
        // The scene was built on the context, so it goes first, and both go before the base
        // fixture tears down.
        scene_.reset();
        context_.reset();
        EmulatedDeviceTest::TearDown();
    }
    std::unique_ptr<OptiXContext> context_;
    std::unique_ptr<JointScene> scene_;
};

// One result is published twice. The first attempt spends the armed fault and must leave the
// result usable as well as the scene, since the second attempt has to install the very addresses
// saved before either call.
TEST_F(EmulatedJointPublication, TheInjectedFaultFailsOnceThenTheResultGoesInWhole) {
    JointScene& scene = *scene_;
    scene.add_quad();
    JointThermoPhysiologyResult result = hand_made_result(2, 1);
    // Read back while the result still holds the arrays; after the swap its staged addresses are
    // zero and the live snapshot would have nothing to be compared with.
    const orvik::optix::JointThermalSnapshot staged = scene.staged_joint_thermal_snapshot(result.staged_thermal);
    const CUdeviceptr values = result.generation.get();
    const std::array<CUdeviceptr, 6> staged_addresses = result.staged_thermal.addresses();

    scene.fail_next_joint_generation();
    const Observed before = observe(scene);
    orvik::test::expect_error<std::overflow_error>(
        [&] { scene.publish_joint_thermal_state(result); },
        "Injected OptiX joint generation allocation failure. No fallback was performed.");
    EXPECT_EQ(observe(scene), before);

    scene.publish_joint_thermal_state(result);
    const orvik::physiology::JointResidencyCounters c = scene.joint_counters();
    // The 3 dispatches and 4 scalar downloads come from the result, while the publication advances
    // the generations. The Turbid generation reaches 1 although this result brings no Turbid
    // state.
    EXPECT_EQ(std::vector<std::uint64_t>({c.joint_generation, c.mesh_generation, c.turbid_generation,
                                          c.iteration_dispatches, c.scalar_downloads, c.element_downloads}),
              std::vector<std::uint64_t>({1, 1, 1, 3, 4, 0}));
    EXPECT_EQ(scene.joint_transport_traces(), 2u);
    EXPECT_EQ(scene.joint_publication().joint_state_id, 17u);
    // Equal addresses, not merely equal values, show that the buffer was moved and not copied.
    EXPECT_EQ(scene.joint_generation_buffer(), values);
    EXPECT_EQ(scene.joint_thermal_addresses(), staged_addresses);
    // The live device and host arrays are the staged ones, and the
    // temperature StateField publishes them.
    const orvik::optix::JointThermalSnapshot live = scene.joint_thermal_snapshot();
    EXPECT_EQ(live.primitive_temperature, staged.primitive_temperature);
    EXPECT_EQ(live.primitive_emissivity, staged.primitive_emissivity);
    EXPECT_EQ(live.instance_temperature_sunlit, staged.instance_temperature_sunlit);
    EXPECT_EQ(live.instance_temperature_shaded, staged.instance_temperature_shaded);
    EXPECT_EQ(live.instance_sunlit_fraction, staged.instance_sunlit_fraction);
    EXPECT_EQ(live.instance_emissivity, staged.instance_emissivity);
    EXPECT_EQ(scene.primitive_inputs().primitive_temperatures(), staged.primitive_temperature);
    EXPECT_EQ(scene.primitive_inputs().instance_turbid_thermal_state().temperature_shaded_k,
              staged.instance_temperature_shaded);
    EXPECT_TRUE(scene.primitive_inputs().has_process_state_fields());
    EXPECT_NE(scene.material_device_tables().state_values.address, 0u);
    // The result holds what the scene had: nothing on a first publication.
    EXPECT_EQ(result.generation.get(), 0u);
    EXPECT_EQ(result.staged_thermal.addresses(), (std::array<CUdeviceptr, 6>{}));

    // A second result replaces the first; the first's buffers go with it.
    JointThermoPhysiologyResult second = hand_made_result(2, 1, 310.0f);
    scene.publish_joint_thermal_state(second);
    EXPECT_EQ(scene.joint_counters().joint_generation, 2u);
    // Dispatches add up over publications: 3 from each result.
    EXPECT_EQ(scene.joint_counters().iteration_dispatches, 6u);
    // The swap leaves the first generation buffer in the second result, which holds it until it
    // goes out of scope.
    EXPECT_EQ(second.generation.get(), values);
    EXPECT_EQ(scene.joint_thermal_snapshot().primitive_temperature, (std::vector<float>{310.0f, 311.0f}));
}

TEST_F(EmulatedJointPublication, EveryRefusalBeforeTheSwapsChangesNothing) {
    JointScene& scene = *scene_;
    scene.add_quad();
    // A published generation to keep.
    JointThermoPhysiologyResult first = hand_made_result(2, 1);
    scene.publish_joint_thermal_state(first);
    struct Case {
        const char* name;
        std::function<void(JointScene&, JointThermoPhysiologyResult&)> arrange;
        std::string outcome;  // exact, or a prefix ending in "- "
    };
    const std::string stale = "invalid: staged joint thermal publication is incomplete or stale";
    // The second argument of fail_next is the number of calls let through first, counted from the
    // arming. The uploads go descriptors, resources, values, each with one allocation and one
    // copy, so allocation 1 belongs to the resources and copy 2 to the values.
    const Case cases[] = {
        {"values missing", [](JointScene&, JointThermoPhysiologyResult& r) { r.generation = {}; },
         "invalid: OptiX joint thermo-physiology values are missing"},
        {"generation exhausted",
         [](JointScene& s, JointThermoPhysiologyResult&) {
             // One more publication would wrap the 64-bit counter to 0, so a generation at the
             // maximum has to be refused.
             s.mutable_joint_counters().joint_generation = std::numeric_limits<std::uint64_t>::max();
         },
         "overflow: OptiX joint thermo-physiology generation exhausted. No fallback was performed."},
        {"a short host snapshot",
         [](JointScene&, JointThermoPhysiologyResult& r) { r.thermal.primitive_emissivity.pop_back(); }, stale},
        {"a missing device array",
         [](JointScene&, JointThermoPhysiologyResult& r) { orvik::optix::release_device(r.staged_thermal.arrays[3]); },
         stale},
        {"a staged count of another scene",
         [](JointScene&, JointThermoPhysiologyResult& r) { r.staged_thermal.instance_count = 2; }, stale},
        {"the checkpoint before the swaps",
         [](JointScene& s, JointThermoPhysiologyResult&) { s.set_turbid_commit_failure("joint_before_publish"); },
         "runtime: Injected OptiX Turbid commit failure: joint_before_publish"},
        {"descriptor allocation", [](JointScene&, JointThermoPhysiologyResult&) { emu::fail_next("cudaMalloc", 0); },
         "runtime: CUDA: staged process field descriptor upload - "},
        {"descriptor copy", [](JointScene&, JointThermoPhysiologyResult&) { emu::fail_next("cudaMemcpy", 0); },
         "runtime: CUDA: staged process field descriptor upload - "},
        {"resource allocation", [](JointScene&, JointThermoPhysiologyResult&) { emu::fail_next("cudaMalloc", 1); },
         "runtime: CUDA: staged process state resource upload - "},
        {"value copy", [](JointScene&, JointThermoPhysiologyResult&) { emu::fail_next("cudaMemcpy", 2); },
         "runtime: CUDA: staged process state value upload - "},
        // Last: the scene keeps the instance.
        {"an instance added since the run", [](JointScene& s, JointThermoPhysiologyResult&) { s.add_quad(); }, stale},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Base 320 differs from the published 300, so a temperature of a refused result that
        // reached the scene would show in the observation.
        JointThermoPhysiologyResult result = hand_made_result(2, 1, 320.0f);
        const orvik::physiology::JointResidencyCounters counters = scene.joint_counters();
        c.arrange(scene, result);
        // Taken after arrange(), because a case may itself change the counters, free a staged
        // array or add an instance. The result's own buffers are live in both observations and
        // cancel out.
        const Observed before = observe(scene);
        const std::string outcome = orvik::test::outcome([&] { scene.publish_joint_thermal_state(result); });
        // These CUDA failures end in the runtime's own error text, so they are matched by prefix:
        // rfind(prefix, 0) gives 0 exactly when the outcome starts with it.
        if (c.outcome.ends_with("- ")) {
            EXPECT_EQ(outcome.rfind(c.outcome, 0), 0u) << outcome;
        } else {
            EXPECT_EQ(outcome, c.outcome);
        }
        EXPECT_EQ(observe(scene), before);
        emu::reset();
        scene.set_turbid_commit_failure("");
        // The exhausted case leaves joint_generation at its maximum, which could keep later cases
        // from reaching the refusal they test.
        scene.mutable_joint_counters() = counters;
    }
}

TEST_F(EmulatedJointPublication, AnEmptySceneClearsTheTemperatureSlotAndUploadsNothing) {
    JointScene& scene = *scene_;
    JointThermoPhysiologyResult result = hand_made_result(0, 0);
    // Clears the call counts, because making the result has just allocated its generation buffer
    // and would spoil the zero expected below.
    emu::reset();
    scene.publish_joint_thermal_state(result);
    EXPECT_EQ(scene.joint_counters().joint_generation, 1u);
    EXPECT_FALSE(scene.primitive_inputs().has_process_state_fields());
    EXPECT_TRUE(scene.primitive_inputs().primitive_temperatures().empty());
    EXPECT_EQ(emu::call_count("cudaMalloc"), 0u);
    EXPECT_EQ(scene.joint_thermal_addresses(), (std::array<CUdeviceptr, 6>{}));
    const orvik::optix::JointThermalSnapshot live = scene.joint_thermal_snapshot();
    EXPECT_TRUE(live.primitive_temperature.empty() && live.instance_emissivity.empty());
}

TEST_F(EmulatedJointPublication, SnapshotsRefuseArraysOfAnotherCardinality) {
    JointScene& scene = *scene_;
    scene.add_quad();
    JointThermoPhysiologyResult result = hand_made_result(2, 1);
    // The arrays still hold 2 values each per primitive array; the raised count alone disagrees
    // with the scene's 2 primitives.
    result.staged_thermal.primitive_count = 3;
    orvik::test::expect_error<std::invalid_argument>(
        [&] { scene.staged_joint_thermal_snapshot(result.staged_thermal); },
        "staged joint thermal publication cardinality is stale");
    // The counts are passed directly here. Zero instances beside a non-zero address at index 2,
    // the first per-instance array, contradict each other.
    orvik::test::expect_error<std::runtime_error>(
        [&] { orvik::optix::make_joint_thermal_snapshot(result.staged_thermal.addresses(), 2, 0); },
        "joint sunlit instance temperature snapshot exists for an empty scene cardinality");
    // Lets the copy of the primitive temperatures through and fails the next one, so the message
    // must name the emissivity.
    emu::fail_next("cudaMemcpy", 1);
    const std::string outcome = orvik::test::outcome(
        [&] { orvik::optix::make_joint_thermal_snapshot(result.staged_thermal.addresses(), 2, 1); });
    EXPECT_EQ(outcome.rfind("runtime: CUDA: joint primitive emissivity snapshot - ", 0), 0u) << outcome;
}

// The Turbid state and the generation go in together: a failure at the last
// checkpoint leaves the scene's states as they were.
TEST_F(EmulatedJointPublication, TheTurbidStateGoesInWithItsGenerationOrNotAtAll) {
    JointScene& scene = *scene_;
    scene.add_quad();
    // The physiology stage takes the radiation's token, so the radiation is staged and committed
    // first.
    orvik::optix::OptixStagedTurbidRadiation radiation = scene.radiation();
    scene.commit_turbid_radiation_state(radiation);
    orvik::optix::OptixStagedTurbidState physiology = scene.physiology(radiation.token);
    JointThermoPhysiologyResult result = hand_made_result(2, 1);
    result.staged_store = std::move(physiology.store);
    result.first_token = physiology.token;
    result.turbid_state_values = std::move(physiology.state_planes);
    result.turbid_convergence = std::move(physiology.convergence);
    const CUdeviceptr values = result.turbid_state_values.get();
    const std::uint64_t id = result.first_token.state_id;

    // The same result goes through both failures and then succeeds, so a failed attempt must take
    // nothing out of it. The final publication does not disarm the checkpoint, which relies on the
    // fault being spent when it fires.
    for (const char* checkpoint : {"joint_before_publish", "state_table_stage"}) {
        SCOPED_TRACE(checkpoint);
        scene.set_turbid_commit_failure(checkpoint);
        const Observed before = observe(scene);
        // observe() does not cover the state entry, so its generation and values address are
        // checked separately.
        const std::uint64_t state_generation = scene.entry(id).generation;
        EXPECT_EQ(orvik::test::outcome([&] { scene.publish_joint_thermal_state(result); }),
                  std::string("runtime: Injected OptiX Turbid commit failure: ") + checkpoint);
        EXPECT_EQ(observe(scene), before);
        EXPECT_EQ(scene.entry(id).generation, state_generation);
        EXPECT_NE(scene.entry(id).values, values);
        EXPECT_EQ(result.turbid_state_values.get(), values);
    }

    scene.publish_joint_thermal_state(result);
    EXPECT_EQ(scene.joint_counters().joint_generation, 1u);
    EXPECT_EQ(scene.entry(id).values, values);
    EXPECT_EQ(scene.entry(id).generation, 2u);
    EXPECT_EQ(result.turbid_state_values.get(), 0u);
    EXPECT_EQ(result.turbid_convergence.get(), 0u);
    EXPECT_EQ(scene.turbid_tables().states.find(id)->token.state_revision, result.first_token.state_revision);
}

// Which staged upload an armed fault fails: empty arrays neither count nor
// consume it.
using orvik::optix::JointStagedThermalPublication;
using orvik::optix::kJointThermalArrays;

struct StagingCase {
    const char* name;
    std::array<std::size_t, kJointThermalArrays> sizes;  // values per array, in staging order
    bool armed;
    int fails_at;  // the array whose upload fails, -1 for none
    // The scene's target after the uploads: 3 while an armed fault still waits, 0 once it has
    // fired or if it was not armed.
    std::uint8_t target_after;
};

class JointStagedUploads : public orvik::test::EmulatedDeviceTest, public testing::WithParamInterface<StagingCase> {};

TEST_P(JointStagedUploads, FailTheArmedCountOfNonEmptyArrays) {
    const StagingCase& c = GetParam();
    orvik::optix::OptiXContext context(0, "");
    orvik::optix::SceneManager scene(context);
    if (c.armed) scene.fail_next_joint_thermal_stage_allocation();
    JointStagedThermalPublication staged;
    // One counter runs through all uploads of a case and advances for non-empty arrays; the fault
    // fires when it reaches the target of 3.
    std::uint32_t counter = 0;
    int failed = -1;
    for (std::size_t k = 0; k < kJointThermalArrays && failed < 0; ++k) {
        const std::vector<float> host(c.sizes[k], 300.0f + static_cast<float>(k));
        try {
            orvik::optix::stage_joint_thermal_upload(counter, scene, staged.arrays[k], host, "joint staged test");
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "Injected OptiX joint thermal staged allocation failure");
            failed = static_cast<int>(k);
        }
    }
    EXPECT_EQ(failed, c.fails_at);
    EXPECT_EQ(scene.joint_thermal_stage_allocation_target(), c.target_after);
    // Every array before the failure is on the device with its count; none after.
    for (std::size_t k = 0; k < kJointThermalArrays; ++k) {
        // With sizes {2, 0, 2, 0, 1, 1} and a failure at 4, arrays 0 and 2 are uploaded, 1 and 3
        // are empty, 4 failed and 5 was not reached.
        const bool uploaded = (c.fails_at < 0 || static_cast<int>(k) < c.fails_at) && c.sizes[k] > 0;
        EXPECT_EQ(staged.arrays[k].address != 0, uploaded) << k;
        EXPECT_EQ(staged.arrays[k].count, uploaded ? c.sizes[k] : 0u) << k;
    }
}

// With all arrays filled, the third upload is index 2. In the case with gaps the non-empty arrays
// are 0, 2, 4 and 5, so the third upload is index 4. The case name becomes part of the test name,
// so it must be unique and use letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, JointStagedUploads,
                         testing::Values(StagingCase{"instances", {2, 2, 1, 1, 1, 1}, true, 2, 0},
                    // Without instances two arrays are staged: the fault
                    // waits for a run that stages three.
                                         StagingCase{"no_instances", {2, 2, 0, 0, 0, 0}, true, -1, 3},
                                         StagingCase{"empty_arrays_do_not_count", {2, 0, 2, 0, 1, 1}, true, 4, 0},
                                         StagingCase{"disarmed", {2, 2, 1, 1, 1, 1}, false, -1, 0}),
                         [](const testing::TestParamInfo<StagingCase>& c) { return std::string(c.param.name); });

}  // namespace
