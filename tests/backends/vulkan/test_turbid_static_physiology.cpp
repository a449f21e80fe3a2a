// The Turbid static physiology on a resident radiation state of a small
// built scene: the staged state, its commit beside the radiation spectra,
// the refusals before any device work, and, with a stand-in program, the
// host's checks of the convergence and formulation words it reads back.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "backends/vulkan/runtime/compute_pipeline.h"
#include "backends/vulkan/shaders/shared/turbid_physiology_records.h"
#include "backends/vulkan/turbid/turbid_radiation.h"
#include "backends/vulkan/turbid/turbid_static_physiology.h"
#include "tests/physiology/turbid_radiation_fixtures.h"
#include "tests/physiology/turbid_static_physiology_fixtures.h"
#include "tests/support/expect_error.h"
#include "turbid_resident_scene.h"

namespace orvik::vulkan::testing {
namespace {

// Runs the static physiology on a radiation state that has been committed to the scene, and
// compares either the staged result or the text of the error. The order is fixed: radiate()
// commits a radiation state and returns its token, request() builds on that token, the run fills a
// staged record, and only a separate commit changes the live scene. Failures are compared as whole
// strings in which the kind of error precedes the message. The later tests replace the physiology
// pipeline, so that each outcome the host must tell apart can be produced on demand.
const std::string kNotConverged =
    "runtime: Vulkan Turbid static physiology did not converge. No fallback was performed.";
const std::string kFormulationMismatch =
    "runtime: Vulkan static physiology native formulation identity mismatch. No fallback was performed.";

class StaticPhysiologyTest : public DeviceTest {
protected:
    void SetUp() override {
        DeviceTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        context = std::make_unique<VulkanContext>(0, "");
        scene = std::make_unique<RadiationScene>(*context, 1);
    }

    // Looked up in the live tables on each call, so it follows the scene when a test replaces it.
    const TurbidDomain& domain() const { return scene->turbid_tables().domains.find(scene->domain_id); }

    // A committed, resident radiation state of the scene's domain.
    TurbidStateToken radiate() {
        // Only stages the result. The token is copied out before the commit takes the record, and
        // it is what the later calls use to name the state.
        VulkanStagedTurbidRadiation staged =
            run_turbid_radiation(*scene, domain(), orvik::test::radiation_request(domain().request.view().view, 1));
        const TurbidStateToken token = staged.token;
        scene->commit_turbid_radiation_state(staged);
        return token;
    }

    // The Farquhar owner of the domain, on radiation.
    StaticPhysiologyRequest request(const TurbidStateToken& radiation) const {
        return orvik::test::static_physiology_request(radiation, {orvik::test::farquhar_static_owner()});
    }

    // Must stay ahead of the scene: members are destroyed in reverse order, so the scene is gone
    // before the context it was built on.
    std::unique_ptr<VulkanContext> context;
    std::unique_ptr<RadiationScene> scene;
};

// Checks the result twice, first as a staged record with the live state untouched, then as the
// resident entry after the commit.
TEST_F(StaticPhysiologyTest, TheStateIsStagedThenCommittedBesideTheRadiationSpectra) {
    const TurbidStateToken radiation = radiate();
    // A copy of the whole entry, which keeps the radiation Buffers alive. A new Buffer therefore
    // cannot reuse the old object's address and upset the comparisons after the commit.
    const VulkanTurbidStateBuffers before = *scene->find_turbid_state_buffers(radiation.state_id);
    VulkanStagedTurbidState staged;
    run_turbid_static_physiology(*scene, staged, domain(), request(radiation), radiation);

    ASSERT_EQ(staged.groups.size(), 1u);
    const TurbidStateGroup& g = staged.groups[0];
    EXPECT_EQ(g.instance_id, domain().pool.owners[0].instance_id);
    EXPECT_EQ(g.support, kSamples);
    EXPECT_EQ(g.converged, kSamples);
    ASSERT_EQ(g.fields.size(), 4u);
    // A lit leaf assimilates; its conductance is at least the intercept.
    EXPECT_GT(g.fields[0].mean, 0.0);
    // The bound is the intercept 0.01 lowered by one part in a million, or 0.00999999, so that
    // rounding in the mean does not fail the test.
    EXPECT_GE(g.fields[1].mean, 0.01 * (1 - 1e-6));
    EXPECT_EQ(staged.token.stage, static_cast<uint8_t>(TurbidWorkflowStage::static_physiology));
    // The physiology goes on under the radiation's state id; the stage and the revision are what
    // tell the two apart.
    EXPECT_EQ(staged.token.state_id, radiation.state_id);
    EXPECT_EQ(staged.store.find(radiation.state_id)->formulation, std::vector<uint8_t>{1});
    // Staged only: the live state is still the radiation.
    EXPECT_EQ(scene->turbid_tables().states.find(radiation.state_id)->token.stage,
              static_cast<uint8_t>(TurbidWorkflowStage::radiation));

    // Buffer and token are copied before the commit, so the checks after it do not depend on what
    // is left in the staged record.
    const std::shared_ptr<Buffer> planes = staged.state_planes;
    const TurbidStateToken token = staged.token;
    scene->commit_turbid_static_physiology_state(staged);
    const VulkanTurbidStateBuffers* after = scene->find_turbid_state_buffers(token.state_id);
    ASSERT_NE(after, nullptr);
    EXPECT_EQ(after->values, planes);
    // The physiology writes to a Buffer of its own, so the radiation values are replaced in the
    // entry and not overwritten.
    EXPECT_NE(after->values, before.values);
    EXPECT_EQ(after->direct_spectrum, before.direct_spectrum);
    EXPECT_EQ(after->diffuse_spectrum, before.diffuse_spectrum);
    EXPECT_EQ(after->band_count, 1u);
    EXPECT_EQ(after->state_revision, token.state_revision);
    // An energy balance may start from it.
    TurbidStateStore next = scene->turbid_tables().states;
    // Published into a copy of the table, so this shows that the token is accepted as a starting
    // point without changing the scene.
    EXPECT_NO_THROW(next.publish_device_energy_balance_state(domain(), 3, token));
}

// Each case spoils either the token or the scene's residency and expects one exact error, with the
// staged record still holding no token and no Buffer.
TEST_F(StaticPhysiologyTest, RefusalsComeBeforeAnyDeviceWorkAndPublishNothing) {
    const TurbidStateToken radiation = radiate();
    const struct {
        const char* name;
        // An empty function means that this side of the case is left as it is, so a case changes
        // the token or the scene but not both.
        std::function<TurbidStateToken(TurbidStateToken)> token;
        std::function<void(RadiationScene&)> scene;
        std::string expected;
    } cases[] = {
        {"a static-physiology token",
         [](TurbidStateToken t) {
             t.stage = static_cast<uint8_t>(TurbidWorkflowStage::static_physiology);
             return t;
         },
         {},
         "invalid: Vulkan StaticPhysiology requires a compatible radiation token"},
        {"an energy-balance token",
         [](TurbidStateToken t) {
             t.stage = static_cast<uint8_t>(TurbidWorkflowStage::energy_balance);
             return t;
         },
         {},
         "invalid: Vulkan StaticPhysiology requires a compatible radiation token"},
        {"a stale token",
         [](TurbidStateToken t) {
             // One revision ahead of the live state, with id and stage still right, so the stage
             // check passes and the revision is what gets refused.
             ++t.state_revision;
             return t;
         },
         {},
         "invalid: Stale TurbidState token belongs to another scene/domain or revision. No fallback was performed."},
        {"a radiation state never made resident",
         {},
         [](RadiationScene& s) { s.mutable_turbid_residency().state_buffers.clear(); },
         "runtime: Vulkan StaticPhysiology requires resident radiation device buffers. No fallback was performed."},
        {"a domain without its owner table",
         {},
         [](RadiationScene& s) { s.mutable_turbid_residency().domain_buffers.begin()->second.owner_offsets.reset(); },
         "runtime: Resident Vulkan TurbidDomain has no device owner table. No fallback was performed."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Copying the residency shares ownership of its Buffers, so clearing the live maps frees
        // nothing. Restoring it at the end of the loop gives the next case an intact scene.
        const VulkanTurbidResidency kept = scene->turbid_residency();
        if (c.scene) c.scene(*scene);
        VulkanStagedTurbidState staged;
        // Only the token argument is altered; the request is still built from the genuine
        // radiation token, so the error must stem from the argument.
        const TurbidStateToken token = c.token ? c.token(radiation) : radiation;
        EXPECT_EQ(orvik::test::outcome(
                      [&] { run_turbid_static_physiology(*scene, staged, domain(), request(radiation), token); }),
                  c.expected);
        EXPECT_EQ(staged.token.state_id, 0u);
        EXPECT_EQ(staged.state_planes, nullptr);
        scene->mutable_turbid_residency() = kept;
    }
}

// With the stand-in program in the scene's pipeline slots.
class StubbedStaticPhysiologyTest : public StaticPhysiologyTest {
protected:
    void stub(uint32_t mode) {
        PipelineFamily family;
        // One shape serves both the layouts and the pipeline, because a pipeline has to be bound
        // with a layout that matches its bindings and push constants.
        const PipelineLayoutShape shape{TURBID_PHYSIOLOGY_BINDING_COUNT, false, sizeof(TurbidPhysiologyPushConstants)};
        create_family_layouts(*context, family, "stub physiology", shape);
        const std::string path = std::string(ORVIK_TEST_SPIRV_DIR) + "/stub_turbid_physiology_assemble.spv";
        PipelineHandleTable& handles = scene->pipeline_handles();
        handles.set(kTurbidPhysiologySetLayoutSlot, family.set_layout);
        handles.set(kTurbidPhysiologyPipelineLayoutSlot, family.pipeline_layout);
        // The mode is fixed when the pipeline is created, so another mode needs another pipeline.
        handles.set(kTurbidPhysiologyPipelineSlot,
                    create_compute_pipeline(*context, path, shape, "main", "stub physiology", mode));
    }
};

// Makes the program report each combination of convergence and formulation in turn. A result that
// fails a check must raise an error and stay unpublished even though the device work itself
// finished.
TEST_F(StubbedStaticPhysiologyTest, TheConvergenceAndFormulationWordsAreChecked) {
    const struct {
        uint32_t mode;
        const char* name;
        std::string expected;
    } cases[] = {
        {0, "every sample converged, the requested formulation", orvik::test::kOk},
        // Every other sample of the group converged.
        {1, "one sample not converged", kNotConverged},
        {2, "no sample converged", kNotConverged},
        {3, "the other formulation", kFormulationMismatch},
        {4, "no formulation written", kFormulationMismatch},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new scene for each case starts without the previous state and pipeline. The new one is
        // built before the old one is released, and both use the same context.
        scene = std::make_unique<RadiationScene>(*context, 1);
        stub(c.mode);
        const TurbidStateToken radiation = radiate();
        VulkanStagedTurbidState staged;
        EXPECT_EQ(orvik::test::outcome(
                      [&] { run_turbid_static_physiology(*scene, staged, domain(), request(radiation), radiation); }),
                  c.expected);
        // Published only when every check passed.
        const TurbidState* state = staged.store.find(radiation.state_id);
        // Required for the failed cases too: by the time the words are checked, the staged store
        // already holds the copied radiation state, and the stage below shows whether physiology
        // was published over it.
        ASSERT_NE(state, nullptr);
        const bool published = c.expected == orvik::test::kOk;
        EXPECT_EQ(staged.token.state_id != 0, published);
        EXPECT_EQ(state->token.stage, static_cast<uint8_t>(published ? TurbidWorkflowStage::static_physiology
                                                                     : TurbidWorkflowStage::radiation));
    }
}

}  // namespace
}  // namespace orvik::vulkan::testing
