// The publication of a joint thermo-physiology result into VulkanSceneManager
// with hand-made results: what a publication installs and counts, and that
// each refusal and each failed checkpoint, the ones between the derived
// Turbid state and the joint generation included, changes nothing.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "backends/vulkan/processes/joint_thermo_physiology.h"
#include "backends/vulkan/runtime/context.h"
#include "tests/support/expect_error.h"
#include "turbid_resident_scene.h"
#include "vulkan_test_support.h"

namespace orvik::vulkan {
namespace {

using physiology::JointResidencyCounters;
using testing::device_buffer;
using testing::DeviceTest;
using testing::RadiationScene;
using turbid::TurbidStateCounters;
using turbid::TurbidStateToken;

// A radiation scene that already holds one committed radiation state, the parent that a joint
// result with Turbid owners derives from. It builds results that fit its own primitive and
// instance counts and takes comparable snapshots of what the scene has published.
struct JointScene : RadiationScene {
    using RadiationScene::mutable_joint_counters;
    // Serves twice: result() derives the physiology state from it, and published() looks the
    // Turbid state up by its state_id. The derived state is found under the same id with a newer
    // revision, so the lookup holds before and after a publication.
    TurbidStateToken radiation_token;

    explicit JointScene(VulkanContext& context) : RadiationScene(context, 1) {
        VulkanStagedTurbidRadiation staged = radiation(domain_id);
        commit_turbid_radiation_state(staged);
        radiation_token = staged.token;
    }

    // A converged result that fits the scene: primitive temperatures
    // 300 + i, emissivities 0.95, the instances' four arrays, and with
    // turbid a static-physiology state derived from the radiation state.
    VulkanJointThermoPhysiologyResult result(bool turbid, std::uint64_t state_id = 7) {
        VulkanJointThermoPhysiologyResult r;
        r.publication.joint_state_id = state_id;
        r.publication.converged = 1;
        r.publication.temperature = {301.0f};
        const std::size_t n = n_primitives();
        // Each primitive gets its own temperature, so a reordered or shortened copy cannot compare
        // equal to the published list.
        for (std::size_t i = 0; i < n; ++i) r.thermal.primitive_temperature.push_back(300.0f + float(i));
        r.thermal.primitive_emissivity.assign(n, 0.95f);
        const std::size_t m = static_cast<std::size_t>(num_instances());
        r.thermal.instance_temperature_sunlit.assign(m, 305.0f);
        r.thermal.instance_temperature_shaded.assign(m, 295.0f);
        r.thermal.instance_sunlit_fraction.assign(m, 0.25f);
        r.thermal.instance_emissivity.assign(m, 0.97f);
        // Each result brings a Buffer of its own, which lets the tests follow the ownership of a
        // generation through its use count.
        r.generation_state = device_buffer(context());
        r.iteration_dispatches = 3;
        r.scalar_downloads = 4;
        if (turbid) {
            // The staged store moves into the result, while the token, planes and convergence are
            // handed over beside it. The publication entry names the same token as first_token,
            // under the scene's domain.
            VulkanStagedTurbidState derived = physiology(radiation_token);
            r.staged_store = std::move(derived.store);
            r.first_token = derived.token;
            r.turbid_state_planes = derived.state_planes;
            r.turbid_convergence = derived.convergence;
            r.publication.turbid_state_tokens = {{domain_id, derived.token}};
        }
        return r;
    }

    // Everything a publication may change.
    struct Published {
        JointResidencyCounters joint;
        std::uint64_t state_id;
        bool has_values;
        std::vector<float> temperatures, emissivities, instance_emissivities;
        std::uint64_t field_revision;
        std::int32_t temperature_row;
        std::size_t property_rows;
        TurbidStateCounters turbid;
        std::uint64_t turbid_revision;
        std::shared_ptr<Buffer> turbid_values;
        // The comparison is member by member. The vectors compare by content, but turbid_values is
        // a shared pointer and compares by identity, so a replaced Buffer counts as a change even
        // if it held equal values.
        bool operator==(const Published&) const = default;
    };
    Published published() const {
        const ScenePrimitiveInputs& in = primitive_inputs();
        const VulkanTurbidStateBuffers& entry = turbid_residency().state_buffers.at(radiation_token.state_id);
        // The initializers follow the member order of Published. Its vectors are held by value, so
        // a snapshot taken before a publication keeps the old numbers.
        return {joint_counters(),
                joint_publication().joint_state_id,
                has_joint_values(),
                in.primitive_temperatures(),
                in.primitive_emissivities(),
                in.instance_turbid_thermal_state().emissivity,
                in.process_field_revision(),
                in.process_field_rows()[0],
                materials().property_fields().size(),
                turbid_residency().state_counters,
                turbid_tables().states.find(radiation_token.state_id)->token.state_revision,
                entry.values};
    }
};

class VulkanJointPublication : public DeviceTest {
protected:
    void SetUp() override {
        DeviceTest::SetUp();
        // A skip in the base SetUp only returns from that function; without this check the fixture
        // would go on to create a context where the test was to be skipped.
        if (IsSkipped()) return;
        context_.emplace(0, "");
        scene_.emplace(*context_);
    }

    // Declared before the scene because members are destroyed in reverse order: the scene must go
    // before the context it was built on.
    std::optional<VulkanContext> context_;
    std::optional<JointScene> scene_;
};

TEST_F(VulkanJointPublication, InstallsTheResultAndItsDerivedStateAsOneGeneration) {
    JointScene& scene = *scene_;
    const JointScene::Published before = scene.published();
    EXPECT_EQ(before.joint, JointResidencyCounters{});
    EXPECT_FALSE(before.has_values);
    EXPECT_EQ(before.temperature_row, -1);

    VulkanJointThermoPhysiologyResult r = scene.result(true);
    // These copies are taken before the call because publishing takes the contents out of r. They
    // are what the installed state is compared with.
    const std::shared_ptr<Buffer> generation = r.generation_state;
    const std::shared_ptr<Buffer> planes = r.turbid_state_planes;
    const TurbidStateToken derived = r.first_token;
    const std::vector<float> temperatures = r.thermal.primitive_temperature;
    scene.publish_joint_thermal_state(r);

    const JointScene::Published after = scene.published();
    // The 3 and the 4 are the result's iteration_dispatches and scalar_downloads; the counters
    // before them each advance by one per publication.
    EXPECT_EQ(after.joint, (JointResidencyCounters{1, 1, 1, 3, 4, 0}));
    EXPECT_EQ(after.state_id, 7u);
    EXPECT_TRUE(after.has_values);
    // One owner is the local copy above and the other the scene. r is still in scope, so a count
    // of 2 also shows that the result gave up its reference.
    EXPECT_EQ(generation.use_count(), 2) << "the scene holds the generation's Buffer";
    EXPECT_EQ(after.temperatures, temperatures);
    EXPECT_EQ(after.emissivities, std::vector<float>(temperatures.size(), 0.95f));
    EXPECT_EQ(after.instance_emissivities, std::vector<float>(2, 0.97f));
    EXPECT_EQ(scene.primitive_inputs().instance_turbid_thermal_state().sunlit_fraction, std::vector<float>(2, 0.25f));
    EXPECT_EQ(after.field_revision, before.field_revision + 1);
    EXPECT_GE(after.temperature_row, 0) << "slot 0 is registered behind the material rows";
    EXPECT_EQ(after.property_rows, before.property_rows + 1);

    EXPECT_EQ(after.turbid_values, planes);
    EXPECT_EQ(after.turbid_revision, derived.state_revision);
    TurbidStateCounters expected = before.turbid;
    // The derived state brings two Buffers, its values and its convergence, in one generation and
    // one commit.
    expected.allocation_count += 2;
    expected.free_count += 2;  // the radiation state's values and convergence
    expected.generation_count += 1;
    expected.commit_count += 1;
    expected.device_reduction_count += 1;
    EXPECT_EQ(after.turbid, expected);

    // A mesh-only result advances the generation and leaves the Turbid tables.
    VulkanJointThermoPhysiologyResult mesh = scene.result(false, 8);
    scene.publish_joint_thermal_state(mesh);
    const JointScene::Published again = scene.published();
    // The counters add up over publications: 3 + 3 dispatches and 4 + 4 downloads, with the
    // generation at 2.
    EXPECT_EQ(again.joint, (JointResidencyCounters{2, 2, 2, 6, 8, 0}));
    EXPECT_EQ(again.state_id, 8u);
    EXPECT_EQ(generation.use_count(), 1) << "the previous generation's Buffer is released";
    EXPECT_EQ(again.turbid, after.turbid);
    EXPECT_EQ(again.turbid_values, planes);
}

TEST_F(VulkanJointPublication, RefusalsAndFailedCheckpointsChangeNothing) {
    JointScene& scene = *scene_;
    // A mesh-only generation first, so that "nothing changed" compares
    // against a published one; the Turbid state stays of the radiation stage.
    VulkanJointThermoPhysiologyResult first = scene.result(false);
    scene.publish_joint_thermal_state(first);

    struct Case {
        std::string name;
        void (*prepare)(JointScene&, VulkanJointThermoPhysiologyResult&);  // null: arm the checkpoint `name`
        std::string outcome;
    };
    std::vector<Case> cases = {
        {"no generation Buffer", [](JointScene&, VulkanJointThermoPhysiologyResult& r) { r.generation_state.reset(); },
         "invalid: invalid staged Vulkan joint thermo-physiology values"},
        {"armed generation failure",
         [](JointScene& s, VulkanJointThermoPhysiologyResult&) { s.fail_next_joint_generation(); },
         "runtime: Vulkan joint thermo-physiology generation allocation failed. No fallback was performed."},
        {"last generation",
         [](JointScene& s, VulkanJointThermoPhysiologyResult&) {
             // At the largest 64-bit value the next increment would wrap to 0, so the publication
             // has to refuse before it installs anything.
             s.mutable_joint_counters().joint_generation = std::numeric_limits<std::uint64_t>::max();
         },
         "overflow: Vulkan joint thermo-physiology generation exhausted. No fallback was performed."},
        {"primitive temperatures that do not fit the scene",
         [](JointScene&, VulkanJointThermoPhysiologyResult& r) { r.thermal.primitive_temperature.pop_back(); },
         "invalid: Vulkan primitive temperature count must equal n_primitives()"},
        {"instance arrays that do not fit the scene",
         [](JointScene&, VulkanJointThermoPhysiologyResult& r) { r.thermal.instance_emissivity.push_back(0.9f); },
         "invalid: Vulkan instance turbid thermal state: every array length must equal num_instances()"},
    };
    // The Turbid commit's checkpoints, then the one between the staged
    // Turbid commit and the adoption of the generation.
    for (const char* stage :
         {"derived_prune_stage", "state_table_stage", "state_table_replace", "state_removal", "joint_before_publish"}) {
        // The stage name does three jobs: it labels the case, arms the checkpoint and ends the
        // expected message. The null prepare selects the arming branch in the loop below.
        cases.push_back({stage, nullptr, std::string("runtime: Injected Vulkan Turbid commit failure: ") + stage});
    }

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Saved before prepare runs, since the exhausted-generation case overwrites the counters;
        // they are put back at the end of each round so that the next case starts from the real
        // ones.
        const JointResidencyCounters counters = scene.joint_counters();
        VulkanJointThermoPhysiologyResult r = scene.result(true, 9);
        if (c.prepare != nullptr) {
            c.prepare(scene, r);
        } else {
            scene.set_turbid_commit_failure(c.name);
        }
        // Taken after the fault is armed, so that a counter changed by prepare itself does not
        // count as an effect of the refused publication.
        const JointScene::Published armed = scene.published();
        EXPECT_EQ(test::outcome([&] { scene.publish_joint_thermal_state(r); }), c.outcome);
        EXPECT_EQ(scene.published(), armed);
        scene.mutable_joint_counters() = counters;
    }

    // Every fault fired once: the next publication goes through whole.
    VulkanJointThermoPhysiologyResult r = scene.result(true, 10);
    const std::shared_ptr<Buffer> planes = r.turbid_state_planes;
    scene.publish_joint_thermal_state(r);
    // Generation 1 was the mesh-only result and this is the second: none of the refused attempts
    // in between advanced the count or left its state id 9 behind.
    EXPECT_EQ(scene.joint_counters().joint_generation, 2u);
    EXPECT_EQ(scene.joint_publication().joint_state_id, 10u);
    EXPECT_EQ(scene.published().turbid_values, planes);
}

}  // namespace
}  // namespace orvik::vulkan
