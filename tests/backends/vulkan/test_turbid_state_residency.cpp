// The state commits of VulkanSceneManager with synthetic staged device
// states, and the state views on entries the tests take apart: what each
// commit adopts, refuses and counts, and what a view reads.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "backends/vulkan/runtime/context.h"
#include "backends/vulkan/scene/scene_manager.h"
#include "tests/support/expect_error.h"
#include "tests/turbid/turbid_state_fixtures.h"
#include "turbid_resident_scene.h"
#include "vulkan_test_support.h"

namespace orvik::vulkan {
namespace {

using namespace orvik::turbid;
using testing::device_buffer;
using testing::DeviceTest;
using testing::kSamples;
using testing::ResidentScene;

// Drives a scene's state commits one after another and, after each, compares the live entry, the
// staged record and the counters with what was there before. Staged records are built from a copy
// of the live state table: a state is published into the copy, which yields a token, and a commit
// hands table, token and device buffers to the scene together. The tests share one scene holding
// one domain, and a resident state hangs on that domain. Refusal tests spoil one part of an
// otherwise valid record, so the error can be traced to that part. The last tests change the live
// residency directly to reach states no commit would leave.
constexpr const char* kInvalidRadiation = "invalid staged Vulkan device radiation state";
constexpr const char* kInvalidPhysiology = "invalid staged Vulkan device physiology/energy-balance state";

// Adds short access to the live state counters and entries, plus a host-side commit, to the shared
// resident scene; construction is inherited unchanged.
struct StateScene : ResidentScene {
    using ResidentScene::ResidentScene;

    TurbidStateCounters state_counters() const { return turbid_residency().state_counters; }
    // Throws std::out_of_range when the state has no resident entry. The reference points into the
    // live residency, so the tests look the entry up again after a commit instead of keeping it.
    const VulkanTurbidStateBuffers& state_entry(uint64_t id) const { return turbid_residency().state_buffers.at(id); }

    // A host state of the domain, committed; its token.
    TurbidStateToken commit_host_state(uint64_t domain_id, float value = 1.0f) {
        // The new state is published into a copy, so the live table changes only if the commit
        // succeeds; a commit that throws leaves the previous state in place.
        TurbidStateStore staged = turbid_tables().states;
        const TurbidStateToken token =
            staged.publish(turbid_tables().domains.find(domain_id), test::turbid_state_input(kSamples, value));
        commit_turbid_states(staged);
        return token;
    }
};

// A scene with one committed domain.
class VulkanTurbidStates : public DeviceTest {
protected:
    void SetUp() override {
        DeviceTest::SetUp();
        // A skip raised in the base SetUp returns only from that function, so it has to be tested
        // here, or the context would be created on a machine the base had already ruled out.
        if (IsSkipped()) return;
        context_.emplace(0, "");
        scene_.emplace(*context_);
        domain_ = scene_->commit_domain(1);
    }

    // Declared before the scene that is built on it: members are destroyed in reverse order, so
    // the scene goes first and the context outlives it.
    std::optional<VulkanContext> context_;
    std::optional<StateScene> scene_;
    uint64_t domain_ = 0;
};

// Follows one state id through radiation, static physiology and energy balance, then drops it.
// Each later stage brings two Buffers of its own, values and convergence, while the two spectra of
// the radiation stay the same objects throughout.
TEST_F(VulkanTurbidStates, DeviceStatesAreAdoptedByReferenceAndPhysiologyKeepsTheRadiationSpectra) {
    StateScene& scene = *scene_;
    VulkanContext& context = *context_;
    const uint64_t a = domain_;

    VulkanStagedTurbidRadiation radiation = scene.radiation(a);
    // The pointers are copied before the commit, so the entry can be compared with the very
    // Buffers that were staged, whatever the commit leaves in the record.
    struct {
        std::shared_ptr<Buffer> state_planes, convergence, direct_spectrum, diffuse_spectrum;
    } const held{radiation.state_planes, radiation.convergence, radiation.direct_spectrum, radiation.diffuse_spectrum};
    scene.commit_turbid_radiation_state(radiation);
    // The commit takes the staged table out of the record; an empty store shows that it was handed
    // over and not merely copied.
    EXPECT_EQ(radiation.store.size(), 0u);
    const uint64_t id = radiation.token.state_id;
    {
        const VulkanTurbidStateBuffers& e = scene.state_entry(id);
        EXPECT_EQ(e.values, held.state_planes);
        EXPECT_EQ(e.convergence, held.convergence);
        EXPECT_EQ(e.direct_spectrum, held.direct_spectrum);
        EXPECT_EQ(e.diffuse_spectrum, held.diffuse_spectrum);
        EXPECT_EQ(e.band_count, 2u);
        EXPECT_EQ(e.state_revision, radiation.token.state_revision);
        EXPECT_EQ(e.buffer_generation_id, 1u);
        EXPECT_EQ(e.domain_id, a);
    }
    TurbidStateCounters c = scene.state_counters();
    // The four allocations are values, convergence and the two spectra. Uploads stay 0 because the
    // Buffers are adopted as they are, and the commit itself also counts one device reduction.
    EXPECT_EQ(std::vector<uint64_t>({c.allocation_count, c.upload_count, c.free_count, c.generation_count,
                                     c.commit_count, c.device_reduction_count}),
              std::vector<uint64_t>({4, 0, 0, 1, 1, 1}));

    // Static physiology under the same id: new values and convergence, the
    // radiation spectra and band count kept; the old pair freed.
    VulkanStagedTurbidState physiology = scene.physiology(radiation.token);
    ASSERT_EQ(physiology.token.state_id, id);
    // Held separately because the staged record may no longer own its Buffers after the commit.
    const std::shared_ptr<Buffer> values = physiology.state_planes;
    scene.commit_turbid_static_physiology_state(physiology);
    {
        const VulkanTurbidStateBuffers& e = scene.state_entry(id);
        EXPECT_EQ(e.values, values);
        EXPECT_EQ(e.direct_spectrum, held.direct_spectrum);
        EXPECT_EQ(e.diffuse_spectrum, held.diffuse_spectrum);
        EXPECT_EQ(e.band_count, 2u);
        EXPECT_EQ(e.buffer_generation_id, 2u);
        EXPECT_EQ(e.state_revision, physiology.token.state_revision);
    }
    c = scene.state_counters();
    // Two Buffers come in and two go out: allocations rise from 4 to 6 and frees from 0 to 2, so
    // four remain live, two of them the spectra from the radiation commit.
    EXPECT_EQ(std::vector<uint64_t>(
                  {c.allocation_count, c.free_count, c.generation_count, c.commit_count, c.device_reduction_count}),
              std::vector<uint64_t>({6, 2, 2, 2, 2}));

    // The energy balance through the result's record: only its token stays.
    VulkanStagedTurbidState energy;
    // This record is put together by hand from the live table, so the state published next
    // continues the physiology state already committed.
    energy.store = scene.turbid_tables().states;
    energy.token =
        energy.store.publish_device_energy_balance_state(scene.turbid_tables().domains.find(a), 1, physiology.token);
    // One group is put in so that finding the groups empty after the commit proves they were
    // cleared.
    energy.groups.resize(1);
    energy.state_planes = device_buffer(context);
    energy.convergence = device_buffer(context);
    // A copy to compare with: the commit clears the rest of the record, and the token left in it
    // must still be the one that was published.
    const TurbidStateToken token = energy.token;
    scene.commit_staged_turbid_state(energy);
    EXPECT_EQ(energy.store.size(), 0u);
    EXPECT_TRUE(energy.groups.empty());
    EXPECT_EQ(energy.state_planes, nullptr);
    EXPECT_EQ(energy.convergence, nullptr);
    EXPECT_EQ(energy.token.state_revision, token.state_revision);
    EXPECT_EQ(scene.state_entry(id).state_revision, token.state_revision);
    EXPECT_EQ(scene.state_entry(id).direct_spectrum, held.direct_spectrum);

    // A resample drops the state: every Buffer it holds, spectra included,
    // is counted freed, so allocations minus frees are again 0.
    scene.commit_domain(1, 2);
    c = scene.state_counters();
    EXPECT_TRUE(scene.turbid_residency().state_buffers.empty());
    EXPECT_EQ(c.allocation_count, 8u);
    // The energy balance brought allocations to 8 and frees to 4. The four Buffers then live, its
    // own two and the two spectra, are freed here, which gives 8.
    EXPECT_EQ(c.free_count, 8u);
}

// Each bad record must fail validation before the commit reaches its first injected failure point.
// Arming that point beforehand shows the order: a late check would surface as the injected
// std::runtime_error instead of std::invalid_argument.
TEST_F(VulkanTurbidStates, InvalidDeviceStatesAreRefusedBeforeTheDerivedTables) {
    StateScene& scene = *scene_;
    const uint64_t a = domain_;
    const TurbidStateToken host = scene.commit_host_state(a);

    using Spoil = void (*)(VulkanStagedTurbidRadiation&);
    // The lambdas capture nothing, so they convert to plain function pointers. Each breaks exactly
    // one field of a fresh record.
    const std::vector<std::pair<const char*, Spoil>> radiation_cases = {
        {"band count 0", [](VulkanStagedTurbidRadiation& s) { s.band_count = 0; }},
        {"no values", [](VulkanStagedTurbidRadiation& s) { s.state_planes.reset(); }},
        {"no convergence", [](VulkanStagedTurbidRadiation& s) { s.convergence.reset(); }},
        {"no direct spectrum", [](VulkanStagedTurbidRadiation& s) { s.direct_spectrum.reset(); }},
        {"no diffuse spectrum", [](VulkanStagedTurbidRadiation& s) { s.diffuse_spectrum.reset(); }},
    };
    // Taken after the host commit, so the host state's own allocations are already included and
    // only later changes show up in the final comparison.
    const TurbidStateCounters before = scene.state_counters();
    for (const auto& [name, spoil] : radiation_cases) {
        SCOPED_TRACE(name);
        // Staged anew for each case, so damage done by one case cannot reach the next.
        VulkanStagedTurbidRadiation staged = scene.radiation(a);
        spoil(staged);
        scene.set_turbid_commit_failure("derived_prune_stage");
        test::expect_error<std::invalid_argument>([&] { scene.commit_turbid_radiation_state(staged); },
                                                  kInvalidRadiation);
        // Not consulted: still armed for the next commit that reaches it.
        EXPECT_THROW(scene.commit_host_state(a, 9.0f), std::runtime_error);
        // The injected failure also stopped the host commit, so the entry still carries the
        // revision of the first host state and not that of the 9.0 one.
        EXPECT_EQ(scene.state_entry(host.state_id).state_revision, host.state_revision);
    }
    // A host state staged as if it came from the device.
    {
        VulkanStagedTurbidRadiation staged = scene.radiation(a);
        // The four Buffers and the band count stay valid and the token matches its store, so the
        // only thing wrong is that the state was published by the host.
        staged.store = scene.turbid_tables().states;
        staged.token = host;
        test::expect_error<std::invalid_argument>([&] { scene.commit_turbid_radiation_state(staged); },
                                                  kInvalidRadiation);
    }
    // Physiology and energy balance: the two Buffers and the stage.
    VulkanStagedTurbidRadiation radiation = scene.radiation(a);
    // Succeeds because the last injected failure was used up by the host commit that threw in the
    // loop. The physiology cases below build on this state.
    scene.commit_turbid_radiation_state(radiation);
    const TurbidStateCounters adopted = scene.state_counters();
    for (int spoilt = 0; spoilt < 3; ++spoilt) {
        SCOPED_TRACE(spoilt);
        VulkanStagedTurbidState staged = scene.physiology(radiation.token);
        if (spoilt == 0) staged.state_planes.reset();
        if (spoilt == 1) staged.convergence.reset();
        if (spoilt == 2) {  // a radiation state with the two Buffers
            // Store and token are taken over together, so they agree with each other, and the two
            // physiology Buffers stay in place. The stage of the published state is then the only
            // mismatch.
            VulkanStagedTurbidRadiation other = scene.radiation(a);
            staged.store = std::move(other.store);
            staged.token = other.token;
        }
        // No later commit uses up this injection as the host commit does in the radiation cases,
        // so the loop sets it again itself after the refusal.
        scene.set_turbid_commit_failure("derived_prune_stage");
        EXPECT_THROW(scene.commit_turbid_static_physiology_state(staged), std::invalid_argument);
        scene.set_turbid_commit_failure("");
    }
    // The loop checks only the exception type; one case is repeated here to pin the message as
    // well.
    test::expect_error<std::invalid_argument>(
        [&] {
            VulkanStagedTurbidState staged = scene.physiology(radiation.token);
            staged.convergence.reset();
            scene.commit_turbid_static_physiology_state(staged);
        },
        kInvalidPhysiology);
    const TurbidStateCounters after = scene.state_counters();
    EXPECT_EQ(after.commit_count, adopted.commit_count);
    EXPECT_EQ(after.allocation_count, adopted.allocation_count);
    // Exactly the four Buffers of the one accepted radiation state are added. The refused records
    // and the failed host commits in between must not have counted a single allocation.
    EXPECT_EQ(before.allocation_count + 4, adopted.allocation_count);
}

// Checks that a radiation commit is all or nothing: whichever stage throws, the entry, table,
// catalog hash and counters must read as they did before the attempt.
TEST_F(VulkanTurbidStates, AFailedRadiationCommitLeavesThePreviousEntry) {
    StateScene& scene = *scene_;
    const uint64_t a = domain_;
    VulkanStagedTurbidRadiation first = scene.radiation(a);
    scene.commit_turbid_radiation_state(first);
    // A copy, not a reference: it shares ownership of the first state's Buffers, so the pointer
    // comparisons below stay meaningful even if a failed commit were to disturb the live entry.
    const VulkanTurbidStateBuffers live = scene.state_entry(first.token.state_id);
    const TurbidStateCounters before = scene.state_counters();
    const uint64_t hash = scene.turbid_state_residency().state_field_catalog_snapshot_hash;

    for (const char* stage : {"derived_prune_stage", "state_table_stage", "state_table_replace", "state_removal"}) {
        SCOPED_TRACE(stage);
        VulkanStagedTurbidRadiation second = scene.radiation(a);
        // A weak pointer watches the staged Buffer without keeping it alive, so its expiry later
        // shows that the failed commit left no owner behind in the scene.
        const std::weak_ptr<Buffer> staged_values = second.state_planes;
        scene.set_turbid_commit_failure(stage);
        // The message carries the stage name, which proves that the commit got as far as the armed
        // point and did not fail earlier for another reason.
        test::expect_error<std::runtime_error>([&] { scene.commit_turbid_radiation_state(second); },
                                               std::string("Injected Vulkan Turbid commit failure: ") + stage);
        const VulkanTurbidStateBuffers& now = scene.state_entry(first.token.state_id);
        EXPECT_EQ(now.values, live.values);
        EXPECT_EQ(now.direct_spectrum, live.direct_spectrum);
        EXPECT_EQ(now.buffer_generation_id, live.buffer_generation_id);
        EXPECT_EQ(now.state_revision, first.token.state_revision);
        // Staging the second state published into a separate table, so the first token must still
        // count as current in the live one.
        EXPECT_TRUE(state_token_is_current(scene.turbid_tables().states, first.token, scene.turbid_tables().domains));
        EXPECT_EQ(scene.turbid_state_residency().state_field_catalog_snapshot_hash, hash);
        const TurbidStateCounters c = scene.state_counters();
        EXPECT_EQ(c.allocation_count, before.allocation_count);
        EXPECT_EQ(c.free_count, before.free_count);
        EXPECT_EQ(c.commit_count, before.commit_count);
        // The staged state's Buffers die with it.
        second = VulkanStagedTurbidRadiation{};
        EXPECT_TRUE(staged_values.expired());
    }
}

// A table holding a device state goes through the host commit path, which would need host values
// to pack. It must be refused with no allocation counted and nothing added to the live table.
TEST_F(VulkanTurbidStates, ADeviceStateCannotBeHostPacked) {
    StateScene& scene = *scene_;
    const uint64_t a = domain_;
    VulkanStagedTurbidRadiation radiation = scene.radiation(a);
    const TurbidStateCounters before = scene.state_counters();
    test::expect_error<std::logic_error>([&] { scene.commit_turbid_states(radiation.store); },
                                         "device-authoritative TurbidState cannot be host-packed");
    EXPECT_EQ(scene.state_counters().allocation_count, before.allocation_count);
    EXPECT_EQ(scene.turbid_tables().states.size(), 0u);
}

// --- views ---------------------------------------------------------------------------------------

TEST_F(VulkanTurbidStates, SampleReadsStayWithinTheStatesSamplesAndFields) {
    StateScene& scene = *scene_;
    const uint64_t a = domain_;
    const TurbidStateToken token = scene.commit_host_state(a, 1.0f);
    const TurbidState& state = *scene.turbid_tables().states.find(token.state_id);
    const std::vector<TurbidStateField> gs = {TurbidStateField::gs};

    // Deliberately out of order: the last sample comes before the first, so the comparison below
    // also shows that results follow the order of the request.
    const std::vector<uint64_t> last = {kSamples - 1, 0};
    const TurbidStateSampleDownload d = scene.download_turbid_state_samples(state, last, gs);
    EXPECT_EQ(d.p_sun, std::vector<float>({0.5f, 0.5f}));
    ASSERT_EQ(d.fields.size(), 1u);
    EXPECT_EQ(d.fields[0].field, static_cast<uint8_t>(TurbidStateField::gs));
    // Pairs each downloaded side with the host side it must equal, so sunlit and shaded values
    // cannot be swapped unnoticed.
    for (const auto& [values, side] :
         {std::pair{&d.fields[0].sunlit, &state.sunlit}, std::pair{&d.fields[0].shaded, &state.shaded}}) {
        const std::vector<float>& host = side->field(TurbidStateField::gs);
        EXPECT_EQ(*values, std::vector<float>({host[kSamples - 1], host[0]}));
    }

    // Inside the Buffer but past the state's samples, or past its fields:
    // another plane's values, refused before any read.
    for (const uint64_t k : {uint64_t{kSamples}, uint64_t{32 * kSamples - 1}, uint64_t{32 * kSamples}}) {
        SCOPED_TRACE(k);
        // A valid index comes first, so the check has to cover the whole list and not just its
        // first element.
        const std::vector<uint64_t> index = {0, k};
        EXPECT_THROW(scene.download_turbid_state_samples(state, index, gs), std::out_of_range);
    }
    const std::vector<uint64_t> first = {0};
    for (const uint8_t code : {uint8_t{15}, uint8_t{16}, uint8_t{255}}) {
        // As with the indices, a known field precedes the unknown code, and the message must name
        // the offending code, for example 15.
        const std::vector<TurbidStateField> unknown = {TurbidStateField::gs, static_cast<TurbidStateField>(code)};
        test::expect_error<std::invalid_argument>([&] { scene.download_turbid_state_samples(state, first, unknown); },
                                                  "unknown Turbid state field code " + std::to_string(code));
    }
    // The sum also covers the successful read at the top of the test: these counters move neither
    // for it nor for the refused reads.
    const TurbidStateCounters c = scene.state_counters();
    EXPECT_EQ(c.aggregate_download_count + c.sample_download_count + c.device_reduction_count, 0u);
}

// Runs one good reduction as a baseline, then takes away one Buffer at a time and expects an error
// in place of a substitute result, with the reduction count left at 1.
TEST_F(VulkanTurbidStates, AReductionWithoutItsDeviceTablesFailsAndCountsNothing) {
    StateScene& scene = *scene_;
    const uint64_t a = domain_;
    const TurbidStateToken token = scene.commit_host_state(a, 2.0f);
    const std::vector<TurbidStateField> fields = {TurbidStateField::temperature};
    // Reads the live tables anew on each call, so the same lambda serves before and after the
    // residency is changed.
    const auto reduce = [&] {
        const TurbidSceneTables& live = scene.turbid_tables();
        return scene.reduce_resident_turbid_state(live.states, token, live.domains, fields);
    };
    const std::vector<TurbidStateGroup> groups = reduce();
    ASSERT_EQ(groups.size(), 1u);
    EXPECT_EQ(groups[0].support, kSamples);
    EXPECT_EQ(groups[0].converged, kSamples);
    // The state was published with the value 2, and the expected temperature lies 6 above it, so
    // the sunlit mean is 8.
    EXPECT_NEAR(groups[0].fields.at(0).sunlit_mean, 2.0f + 6.0f, 1e-5);
    EXPECT_EQ(scene.state_counters().device_reduction_count, 1u);

    VulkanTurbidResidency& resident = scene.mutable_turbid_residency();
    // This pointer keeps the Buffer alive while the entry lets go of it. It is put back after the
    // check, so the next failure can come only from the missing convergence.
    const std::shared_ptr<Buffer> offsets = resident.domain_buffers.at(a).owner_offsets;
    resident.domain_buffers.at(a).owner_offsets.reset();
    test::expect_error<std::runtime_error>(
        reduce, "Resident Vulkan TurbidDomain has no device owner table. No fallback was performed.");
    resident.domain_buffers.at(a).owner_offsets = offsets;

    const std::shared_ptr<Buffer> convergence = resident.state_buffers.at(token.state_id).convergence;
    resident.state_buffers.at(token.state_id).convergence.reset();
    test::expect_error<std::runtime_error>(
        reduce, "Resident Vulkan TurbidState has no device buffers. No fallback was performed.");
    resident.state_buffers.at(token.state_id).convergence = convergence;
    EXPECT_EQ(scene.state_counters().device_reduction_count, 1u);

    // An empty field list is refused as an argument error, with both Buffers back in place, so
    // nothing else can explain the throw.
    const std::vector<TurbidStateField> none;
    EXPECT_THROW(
        scene.reduce_resident_turbid_state(scene.turbid_tables().states, token, scene.turbid_tables().domains, none),
        std::invalid_argument);
    EXPECT_EQ(scene.state_counters().device_reduction_count, 1u);
}

}  // namespace
}  // namespace orvik::vulkan
