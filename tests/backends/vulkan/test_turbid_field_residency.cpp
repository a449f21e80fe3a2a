// The field commit of VulkanSceneManager on host-sampled domains and host
// states: sources assembled on the device against the host source build,
// the refusals that come after Buffers were made (counted freed), and the
// field views on entries the tests take apart.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "backends/vulkan/runtime/context.h"
#include "backends/vulkan/scene/scene_manager.h"
#include "tests/support/expect_error.h"
#include "tests/turbid/turbid_state_fixtures.h"
#include "turbid/field_registry.h"
#include "turbid/field_spectral_sources.h"
#include "turbid_resident_scene.h"
#include "vulkan_test_support.h"

namespace orvik::vulkan {
namespace {

using namespace orvik::turbid;
using testing::DeviceTest;
using testing::kSamples;
using testing::ResidentScene;

constexpr uint64_t kBudget = 10000000;

struct FieldScene : ResidentScene {
    using ResidentScene::ResidentScene;

    // A domain of key with synthesized relations and a committed host state
    // of varied temperatures; the state's token.
    TurbidStateToken domain_and_state(uint64_t key) {
        TurbidDomainRegistry domains = turbid_tables().domains;
        const uint64_t id = stage(domains, key);
        domains.synthesize_relations();
        commit(domains);
        TurbidStateStore states = turbid_tables().states;
        TurbidStateInput input = test::turbid_state_input(kSamples, 280.0f);
        for (uint64_t s = 0; s < kSamples; ++s) {
            input.sunlit.fields[6][s] = 290.0f + float(s);
            input.shaded.fields[6][s] = 285.0f + 0.5f * float(s);
        }
        const TurbidStateToken token = states.publish(turbid_tables().domains.find(id), std::move(input));
        commit_turbid_states(states);
        return token;
    }
    TurbidFieldCounters field_counters() const { return turbid_residency().field_counters; }
    const TurbidField& live_field(uint64_t field_id) const { return turbid_tables().fields.find(field_id); }
};

std::vector<uint64_t> counts(const TurbidFieldCounters& c) {
    return {c.allocation_count, c.upload_count, c.free_count,
            c.generation_count, c.commit_count, c.device_assembly_count};
}

// The host build of the same field: its tree with bins, and a source.
TurbidField host_field(const TurbidSceneTables& live, const TurbidField& device) {
    TurbidField field = device;
    field.cells.clear();
    field.owner_cell_offsets.clear();
    const TurbidDomain& domain = live.domains.find(field.domain_id);
    const TurbidState& state = live.states.resolve(field.state, live.domains);
    plan_turbid_field_topology(field, domain, state, true);
    if (field.spectral_source_kind == 1) build_turbid_thermal_source_field(field, domain, state);
    return field;
}

class VulkanTurbidFieldCommit : public DeviceTest {};

TEST_F(VulkanTurbidFieldCommit, ThermalSourcesAreAssembledAsTheHostBuildsThem) {
    VulkanContext context(0, "");
    FieldScene scene(context);
    const TurbidStateToken token = scene.domain_and_state(1);
    const std::vector<float> wavelengths{8000.0f, 10000.0f, 12000.0f};
    const std::vector<float> emissivity{0.96f};
    TurbidFieldRegistry staged = scene.turbid_tables().fields;
    const TurbidFieldToken built =
        attach_turbid_thermal_source(staged, scene.turbid_tables().domains, scene.turbid_tables().states, token,
                                     {wavelengths, emissivity}, kBudget, true);
    scene.commit_turbid_fields(staged);
    const TurbidField& field = scene.live_field(built.field_id);
    EXPECT_EQ(field.topology_source, "vulkan.slang.device");
    // Cells, bounds, bins and the two source tables, no instance map; the
    // bounds and the owner ranges uploaded.
    EXPECT_EQ(counts(scene.field_counters()), (std::vector<uint64_t>{5, 2, 0, 1, 1, 1}));
    EXPECT_EQ(field.minimum_resident_bytes, 32 + field.cells.size() * (1048 + 256 * 3));

    const TurbidField host = host_field(scene.turbid_tables(), field);
    ASSERT_EQ(field.cells.size(), host.cells.size());
    const auto [front, back] = scene.download_turbid_field_sources(field);
    ASSERT_EQ(front.size(), host.spectral_source_front.size());
    for (size_t i = 0; i < front.size(); ++i) {
        // One emissivity serves every band.
        EXPECT_NEAR(front[i], host.spectral_source_front[i], 1e-5 * std::fabs(host.spectral_source_front[i]) + 1e-12)
            << i;
        EXPECT_NEAR(back[i], host.spectral_source_back[i], 1e-5 * std::fabs(host.spectral_source_back[i]) + 1e-12) << i;
    }
    EXPECT_NEAR(scene.download_turbid_field_integrated_source(field), host.integrated_source,
                1e-6 * std::fabs(host.integrated_source));
}

TEST_F(VulkanTurbidFieldCommit, RefusalsAfterTheFirstBuffersFreeWhatTheyMade) {
    VulkanContext context(0, "");
    FieldScene scene(context);
    const TurbidStateToken token = scene.domain_and_state(1);
    const std::vector<float> one{740.0f};
    const std::vector<float> excitation{650.0f};
    const std::vector<float> matrix{1.0f};

    // A SIF source over a state without radiation spectra: five Buffers made
    // (tree and both source tables), then refused.
    TurbidFieldRegistry sif = scene.turbid_tables().fields;
    attach_turbid_sif_source(sif, scene.turbid_tables().domains, scene.turbid_tables().states, token,
                             {one, excitation, matrix, matrix, 1.0f}, kBudget, true);
    test::expect_error<std::runtime_error>(
        [&] { scene.commit_turbid_fields(sif); },
        "Resident Vulkan SIF field requires radiation buffers. No fallback was performed.");
    EXPECT_EQ(counts(scene.field_counters()), (std::vector<uint64_t>{5, 2, 5, 0, 0, 0}));
    EXPECT_EQ(scene.turbid_tables().fields.size(), 0u);

    // An owner whose relation now names another instance: the tree was
    // assembled, then the instance map refuses; its three Buffers are
    // counted freed.
    TurbidSceneRelations relations = scene.turbid_tables().domains.relations();
    for (auto& owner : relations.owners) owner.instance_id += 1000;
    TurbidFieldRegistry plain = scene.turbid_tables().fields;
    plain.build_or_reuse_vulkan(scene.turbid_tables().domains, scene.turbid_tables().states, token,
                                TurbidFieldChannels{}, kBudget);
    const TurbidSceneRelations kept = scene.turbid_tables().domains.relations();
    scene.mutable_turbid_tables().domains.install_relations(relations);
    test::expect_error<std::runtime_error>(
        [&] { scene.commit_turbid_fields(plain); },
        "Turbid field owner has no authoritative scene relation. No fallback was performed.");
    EXPECT_EQ(counts(scene.field_counters()), (std::vector<uint64_t>{8, 4, 8, 0, 0, 0}));
    EXPECT_TRUE(scene.turbid_residency().field_buffers.empty());
    scene.mutable_turbid_tables().domains.install_relations(kept);

    // The same field commits once its relation is back.
    TurbidFieldRegistry again = scene.turbid_tables().fields;
    const TurbidFieldToken built = again.build_or_reuse_vulkan(
        scene.turbid_tables().domains, scene.turbid_tables().states, token, TurbidFieldChannels{}, kBudget);
    scene.commit_turbid_fields(again);
    const TurbidField& field = scene.live_field(built.field_id);
    // A sourceless field has no source tables, but its integrated source.
    test::expect_error<std::runtime_error>(
        [&] { scene.download_turbid_field_sources(field); },
        "Resident Vulkan TurbidField has no spectral source buffers. No fallback was performed.");
    const TurbidField host = host_field(scene.turbid_tables(), field);
    EXPECT_NEAR(scene.download_turbid_field_integrated_source(field), host.integrated_source,
                1e-6 * std::fabs(host.integrated_source));

    // A table that lost an owner's root names the field and the owner.
    scene.mutable_turbid_residency().field_buffers.at(built.field_id).root_cells.clear();
    const TurbidFieldCounters before = scene.field_counters();
    test::expect_error<std::runtime_error>([&] { scene.download_turbid_field_integrated_source(field); },
                                           "Resident Vulkan TurbidField " + std::to_string(built.field_id) +
                                               " has no root cell for owner 0. No fallback was performed.");
    EXPECT_EQ(counts(scene.field_counters()), counts(before));

    // A host-built field cannot take a device tree.
    TurbidFieldRegistry host_built = scene.turbid_tables().fields;
    test::expect_error<std::logic_error>(
        [&] {
            host_built.build_or_reuse(scene.turbid_tables().domains, scene.turbid_tables().states, token,
                                      TurbidFieldChannels{2, 2, 2}, kBudget);
            host_built.adopt_device_topology(built.field_id, {});
        },
        "device topology cannot replace an authoritative host field");
}

}  // namespace
}  // namespace orvik::vulkan
