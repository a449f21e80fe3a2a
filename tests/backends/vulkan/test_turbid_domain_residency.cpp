// The domain commit of VulkanSceneManager on domains of a host sampler: what
// the resident Buffers hold, the states and fields a commit prunes with
// their Buffers, and the counters after refusals and failures at every
// Buffer of a commit.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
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
using testing::Counters;
using testing::DeviceTest;
using testing::kSamples;
using testing::ResidentScene;

// A minimal Buffer for filling state and field entries by hand. These tests look at its lifetime
// and whether it is freed, not at its contents.
std::shared_ptr<Buffer> small_buffer(VulkanContext& context) {
    return std::make_shared<Buffer>(context, 16, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT, kHostCoherentMemory);
}

class VulkanTurbidDomainCommit : public DeviceTest {};

TEST_F(VulkanTurbidDomainCommit, ResidentBuffersHoldThePoolAndOutliveTheTableForTheirHolders) {
    VulkanContext context(0, "");
    ResidentScene scene(context);
    const uint64_t a = scene.commit_domain(1);

    const TurbidSamplePool& pool = scene.turbid_tables().domains.find(a).pool;
    const VulkanTurbidDomainBuffers& entry = scene.entry(a);
    // Asserted rather than expected, because the download below copies this many bytes into a
    // vector of kSamples elements.
    ASSERT_EQ(entry.samples->size, kSamples * sizeof(TurbidLeafAreaSample));
    ASSERT_EQ(entry.owner_offsets->size, 2 * sizeof(uint64_t));
    EXPECT_EQ(entry.samples->memory_flags & kHostCoherentMemory, kHostCoherentMemory);
    std::vector<TurbidLeafAreaSample> samples(kSamples);
    entry.samples->download(samples.data(), entry.samples->size, 0);
    // Compared byte for byte: the device copy must match the pool's memory exactly, not just value
    // by value.
    EXPECT_EQ(std::memcmp(samples.data(), pool.samples.data(), entry.samples->size), 0);
    uint64_t offsets[2] = {};
    entry.owner_offsets->download(offsets, sizeof offsets, 0);
    // One owner needs two offsets, a start and an end, and its samples are the range from 0 to
    // kSamples.
    EXPECT_EQ(offsets[0], 0u);
    EXPECT_EQ(offsets[1], kSamples);
    EXPECT_EQ(entry.resident_revision, 1u);
    EXPECT_EQ(entry.buffer_generation_id, 1u);

    // A resample replaces the pair; a holder keeps the old one alive.
    const std::shared_ptr<Buffer> held = entry.samples;
    // The samples are held by a shared pointer and the offsets only watched by a weak one, so a
    // single commit shows both outcomes.
    const std::weak_ptr<Buffer> dropped = entry.owner_offsets;
    scene.commit_domain(1, 2);
    EXPECT_NE(scene.entry(a).samples, held);
    // Nothing else held the old offsets, so replacing the entry destroyed them at once.
    EXPECT_TRUE(dropped.expired());
    EXPECT_NE(held->buffer, VkBuffer(VK_NULL_HANDLE));
    // The order is allocation, upload, free, generation, commit. Two commits of two Buffers give 4
    // and 4. The free count is 2 although the test still holds the old samples: it counts what the
    // table let go, not what was destroyed.
    EXPECT_EQ(scene.counters(), (Counters{4, 4, 2, 2, 2}));
}

TEST_F(VulkanTurbidDomainCommit, ChangedAndRemovedDomainsTakeTheirStatesAndFieldsWithThem) {
    VulkanContext context(0, "");
    ResidentScene scene(context);
    // A copy of the live registry. Changes to it leave the scene alone until it is committed.
    TurbidDomainRegistry staged = scene.turbid_tables().domains;
    const uint64_t a = scene.stage(staged, 1);
    const uint64_t b = scene.stage(staged, 2);
    staged.synthesize_relations();
    scene.commit(staged);

    // A state and a field on each domain, with Buffers in the tables: two
    // of the state's, three of the field's six.
    TurbidSceneTables& tables = scene.mutable_turbid_tables();
    // States are published after the commit, from the scene's own registry, so they belong to the
    // domains as they are now resident.
    const TurbidStateToken sa = tables.states.publish(tables.domains.find(a), test::turbid_state_input(kSamples));
    const TurbidStateToken sb = tables.states.publish(tables.domains.find(b), test::turbid_state_input(kSamples));
    const TurbidFieldToken fa = tables.fields.build_or_reuse(tables.domains, tables.states, sa, {}, 1u << 26);
    const TurbidFieldToken fb = tables.fields.build_or_reuse(tables.domains, tables.states, sb, {}, 1u << 26);
    VulkanTurbidResidency& resident = scene.mutable_turbid_residency();
    for (const TurbidStateToken& s : {sa, sb}) {
        VulkanTurbidStateBuffers& e = resident.state_buffers[s.state_id];
        e.values = small_buffer(context);
        e.convergence = small_buffer(context);
        e.domain_id = s.domain_id;
    }
    for (const TurbidFieldToken& f : {fa, fb}) {
        VulkanTurbidFieldBuffers& e = resident.field_buffers[f.field_id];
        e.cells = small_buffer(context);
        e.bounds = small_buffer(context);
        e.bins = small_buffer(context);
        e.domain_id = f.domain_id;
    }
    // The weak pointer must not keep a's state alive, or its removal could not be seen. The shared
    // one pins b's cells, so the later comparison is against a Buffer that still exists.
    const std::weak_ptr<Buffer> state_values = resident.state_buffers.at(sa.state_id).values;
    const std::shared_ptr<Buffer> kept_field_cells = resident.field_buffers.at(fb.field_id).cells;

    // Nothing changed: every entry carried over, sharing its Buffers.
    staged = scene.turbid_tables().domains;
    scene.commit(staged);
    EXPECT_EQ(resident.state_buffers.size(), 2u);
    EXPECT_EQ(resident.field_buffers.size(), 2u);
    // The test holds no owner of this Buffer, so it can only be alive because the carried-over
    // entry still shares it.
    EXPECT_FALSE(state_values.expired());

    // a resampled: its state and field go from the tables and the stores.
    scene.commit_domain(1, 7);
    EXPECT_EQ(tables.states.find(sa.state_id), nullptr);
    EXPECT_NE(tables.states.find(sb.state_id), nullptr);
    EXPECT_FALSE(tables.fields.contains(fa.field_id));
    EXPECT_TRUE(tables.fields.contains(fb.field_id));
    EXPECT_FALSE(resident.state_buffers.contains(sa.state_id));
    EXPECT_FALSE(resident.field_buffers.contains(fa.field_id));
    EXPECT_TRUE(state_values.expired());
    EXPECT_EQ(resident.field_buffers.at(fb.field_id).cells, kept_field_cells);
    // Only Buffers that exist are counted: two for the state and three for the field, whose other
    // three places were left unset.
    EXPECT_EQ(resident.state_counters.free_count, 2u);
    EXPECT_EQ(resident.field_counters.free_count, 3u);
    // The allocations are the domain pairs alone: 4 for a and b, then 2 for the new a. Generations
    // are a, b and a again. The unchanged commit adds to the commit count and to nothing else.
    EXPECT_EQ(scene.counters(), (Counters{6, 6, 2, 3, 3}));

    // b removed: the rest goes.
    staged = scene.turbid_tables().domains;
    staged.retain_domain_ids(std::vector<uint64_t>{a});
    scene.commit(staged);
    EXPECT_TRUE(resident.state_buffers.empty());
    EXPECT_TRUE(resident.field_buffers.empty());
    EXPECT_TRUE(tables.states.state_ids().empty());
    EXPECT_TRUE(tables.fields.field_ids().empty());
    EXPECT_EQ(resident.state_counters.free_count, 4u);
    EXPECT_EQ(resident.field_counters.free_count, 6u);
    // Removing b frees its pair, taking the frees from 2 to 4. Nothing is allocated or given a new
    // generation, but the commit is counted.
    EXPECT_EQ(scene.counters(), (Counters{6, 6, 4, 3, 4}));
    scene.expect_balanced();
}

TEST_F(VulkanTurbidDomainCommit, AFailureAtAnyBufferChangesNothingAndKeepsTheCountersBalanced) {
    VulkanContext context(0, "");
    ResidentScene scene(context);
    const uint64_t a = scene.commit_domain(1);
    // Kept to compare by pointer after each failure: the live entry must still be this very
    // Buffer, not an equal copy.
    const std::shared_ptr<Buffer> live_samples = scene.entry(a).samples;

    // a resampled and b new: allocations 1 to 4, uploads 1 to 4 in the
    // order a1 a2 u1 u2 a3 a4 u3 u4.
    struct Case {
        std::string armed;      // a checkpoint, or empty
        uint32_t refused = 0;   // else the vkAllocateMemory refused, from 1
        Counters change;
    };
    // Each expected change follows from how far the order above gets. Refusing allocation 4 leaves
    // a1 a2 u1 u2 a3 done, so 3 allocations, 2 uploads and 3 frees. Stopping at upload 3 comes
    // after a4, so 4, 2 and 4. In every row the frees equal the allocations, while generation and
    // commit stay at 0.
    const std::vector<Case> cases = {
        {"", 1, {0, 0, 0, 0, 0}},
        {"", 2, {1, 0, 1, 0, 0}},
        {"", 3, {2, 2, 2, 0, 0}},
        {"", 4, {3, 2, 3, 0, 0}},
        {"allocation:3", 0, {2, 2, 2, 0, 0}},
        {"upload:3", 0, {4, 2, 4, 0, 0}},
        {"upload:4", 0, {4, 3, 4, 0, 0}},
        {"removal", 0, {4, 4, 4, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.armed + std::to_string(c.refused));
        // Staged anew from the live tables for each row, so every attempt starts from the same
        // single domain.
        TurbidDomainRegistry staged = scene.turbid_tables().domains;
        scene.stage(staged, 1, 2);
        scene.stage(staged, 2);
        const Counters before = scene.counters();
        // The last argument is the number of calls to let through first: refusing the third
        // allocation lets two succeed.
        if (c.refused != 0) context.fail_next_call("vkAllocateMemory", VK_ERROR_OUT_OF_DEVICE_MEMORY, c.refused - 1);
        scene.set_turbid_commit_failure(c.armed);
        EXPECT_THROW(scene.commit(staged), std::runtime_error);
        const Counters after = scene.counters();
        // Compared as differences, because the scene is shared and its counters keep adding up
        // from row to row.
        EXPECT_EQ(
            (Counters{after.allocation - before.allocation, after.upload - before.upload, after.free - before.free,
                      after.generation - before.generation, after.commit - before.commit}),
            c.change);
        EXPECT_EQ(scene.turbid_tables().domains.domain_ids(), std::vector<uint64_t>{a});
        EXPECT_EQ(scene.turbid_residency().domain_buffers.size(), 1u);
        EXPECT_EQ(scene.entry(a).samples, live_samples);
        scene.expect_balanced();
    }
    // The same commit as in the failing rows, now with nothing newly armed. It succeeds, so the
    // last row's checkpoint fired just once.
    TurbidDomainRegistry staged = scene.turbid_tables().domains;
    scene.stage(staged, 1, 2);
    const uint64_t b = scene.stage(staged, 2);
    scene.commit(staged);
    // a held generation 1 before the failures, and the ids go on at 2 and 3. The eight failed
    // commits used up none.
    EXPECT_EQ(scene.entry(a).buffer_generation_id, 2u);
    EXPECT_EQ(scene.entry(b).buffer_generation_id, 3u);
    scene.expect_balanced();
}

TEST_F(VulkanTurbidDomainCommit, StaleAndRepeatedIdsAreRefusedBeforeAnyBuffer) {
    VulkanContext context(0, "");
    ResidentScene scene(context);
    const uint64_t a = scene.commit_domain(1);
    TurbidDomainRegistry staged = scene.turbid_tables().domains;
    scene.stage(staged, 1, 2);
    const uint64_t b = scene.stage(staged, 2);
    const Counters before = scene.counters();
    // A repeat with another id in between, a direct repeat, and an id the staged registry does not
    // contain. The first shows that comparing neighbours alone would not be enough.
    for (const std::vector<uint64_t>& ids :
         {std::vector<uint64_t>{a, b, a}, std::vector<uint64_t>{b, b}, std::vector<uint64_t>{a, b + 1000}}) {
        EXPECT_THROW(scene.commit_turbid_domains(staged, ids), std::invalid_argument);
        // Not even the allocation count moves, so the ids are checked before the first Buffer is
        // made.
        EXPECT_EQ(scene.counters(), before);
        EXPECT_EQ(scene.turbid_tables().domains.domain_ids(), std::vector<uint64_t>{a});
    }
    test::expect_error<std::invalid_argument>([&] { scene.commit_turbid_domains(staged, std::vector<uint64_t>{b, b}); },
                                              "duplicate TurbidDomain in atomic commit");
    // A domain left out of the list loses its entry, not its registry place.
    scene.commit_turbid_domains(staged, std::vector<uint64_t>{b});
    EXPECT_EQ(scene.turbid_residency().domain_buffers.size(), 1u);
    // b's new pair adds two allocations and two uploads, and dropping a's entry gives the two
    // frees. Generation and commit each go from 1 to 2.
    EXPECT_EQ(scene.counters(), (Counters{before.allocation + 2, before.upload + 2, 2, 2, 2}));
    scene.expect_balanced();
}

}  // namespace
}  // namespace orvik::vulkan
