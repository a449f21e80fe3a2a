// The field commit of VulkanSceneManager on host-sampled domains and host
// states: sources assembled on the device against the host source build,
// the refusals that come after Buffers were made (counted freed), the
// field views on entries the tests take apart, and the fields a thermal or
// SIF image binds.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <vector>

#include "backends/vulkan/runtime/context.h"
#include "backends/vulkan/runtime/buffer.h"
#include "backends/vulkan/scene/scene_manager.h"
#include "backends/vulkan/transport/optical_observation.h"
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

    // Domains of the keys with synthesized relations, each with a committed
    // host state of varied temperatures; the states' tokens.
    std::vector<TurbidStateToken> domains_and_states(std::initializer_list<uint64_t> keys) {
        TurbidDomainRegistry domains = turbid_tables().domains;
        std::vector<uint64_t> ids;
        for (const uint64_t key : keys) ids.push_back(stage(domains, key));
        domains.synthesize_relations();
        commit(domains);
        std::vector<TurbidStateToken> tokens;
        for (const uint64_t id : ids) {
            TurbidStateStore states = turbid_tables().states;
            TurbidStateInput input = test::turbid_state_input(kSamples, 280.0f);
            for (uint64_t s = 0; s < kSamples; ++s) {
                input.sunlit.fields[6][s] = 290.0f + float(s);
                input.shaded.fields[6][s] = 285.0f + 0.5f * float(s);
            }
            tokens.push_back(states.publish(turbid_tables().domains.find(id), std::move(input)));
            commit_turbid_states(states);
        }
        return tokens;
    }
    TurbidStateToken domain_and_state(uint64_t key) { return domains_and_states({key}).front(); }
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

    // A SIF source over a state without radiation spectra: refused before
    // any Buffer is made.
    TurbidFieldRegistry sif = scene.turbid_tables().fields;
    attach_turbid_sif_source(sif, scene.turbid_tables().domains, scene.turbid_tables().states, token,
                             {one, excitation, matrix, matrix, 1.0f}, kBudget, true);
    test::expect_error<std::runtime_error>(
        [&] { scene.commit_turbid_fields(sif); },
        "Resident Vulkan SIF field requires radiation buffers. No fallback was performed.");
    EXPECT_EQ(counts(scene.field_counters()), (std::vector<uint64_t>{0, 0, 0, 0, 0, 0}));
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
    EXPECT_EQ(counts(scene.field_counters()), (std::vector<uint64_t>{3, 2, 3, 0, 0, 0}));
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

// The bytes of a Buffer from offset.
std::vector<uint8_t> bytes_of(const Buffer& buffer, VkDeviceSize offset, VkDeviceSize size) {
    std::vector<uint8_t> bytes(size);
    buffer.download(bytes.data(), size, offset);
    return bytes;
}

// Thermal fields on two domains: the image of mode 0 looks at none, a
// thermal image merges both (the second's bins and sources after the
// first's, its parents raised), a SIF image finds none; a stale field of
// the other kind is skipped without being resolved, one of the image's
// kind refused; a field without its sources, or of other bands, refused.
TEST_F(VulkanTurbidFieldCommit, AnImageBindsTheFieldsOfItsEmissionKind) {
    VulkanContext context(0, "");
    FieldScene scene(context);
    const std::vector<float> wavelengths{8000.0f, 10000.0f, 12000.0f};
    const std::vector<float> emissivity{0.96f};
    std::vector<uint64_t> ids;
    for (const TurbidStateToken& token : scene.domains_and_states({1, 2})) {
        TurbidFieldRegistry staged = scene.turbid_tables().fields;
        ids.push_back(attach_turbid_thermal_source(staged, scene.turbid_tables().domains, scene.turbid_tables().states,
                                                   token, {wavelengths, emissivity}, kBudget, true)
                          .field_id);
        scene.commit_turbid_fields(staged);
    }
    // The scene has no instances: each entry gets a map of its own.
    for (const uint64_t id : ids) {
        VulkanTurbidFieldBuffers& entry = scene.mutable_turbid_residency().field_buffers.at(id);
        entry.instance_map = make_resident_turbid_buffer(context, 4);
    }
    EXPECT_FALSE(scene.collect_observation_fields(3).bound());

    scene.primitive_inputs().set_thermal_mode(true, wavelengths);
    const ObservationTables merged = scene.collect_observation_fields(3);
    ASSERT_TRUE(merged.bound());
    const VulkanTurbidFieldBuffers& a = scene.turbid_residency().field_buffers.at(ids[0]);
    const VulkanTurbidFieldBuffers& b = scene.turbid_residency().field_buffers.at(ids[1]);
    EXPECT_EQ(std::vector<uint32_t>({merged.cell_count, merged.owner_count, merged.bands}),
              std::vector<uint32_t>({a.cell_count + b.cell_count, 2, 3}));
    for (const auto& [entry, first] : {std::pair{&a, 0u}, std::pair{&b, a.cell_count}}) {
        EXPECT_EQ(bytes_of(*merged.buffers[2], 1024 * VkDeviceSize{first}, 1024 * VkDeviceSize{entry->cell_count}),
                  bytes_of(*entry->bins, 0, 1024 * VkDeviceSize{entry->cell_count}));
        const VkDeviceSize source = 3 * 128 * VkDeviceSize{entry->cell_count};
        EXPECT_EQ(bytes_of(*merged.buffers[3], 3 * 128 * VkDeviceSize{first}, source),
                  bytes_of(*entry->spectral_source_front, 0, source));
        EXPECT_EQ(bytes_of(*merged.buffers[4], 3 * 128 * VkDeviceSize{first}, source),
                  bytes_of(*entry->spectral_source_back, 0, source));
    }
    std::vector<backend::DeviceTurbidFieldCell> cells(merged.cell_count);
    merged.buffers[0]->download(cells.data(), 24 * cells.size(), 0);
    EXPECT_EQ(cells[a.cell_count].parent, turbid::kTurbidFieldNoParent);
    for (uint32_t c = a.cell_count + 1; c < merged.cell_count; ++c) {
        EXPECT_GE(cells[c].parent, a.cell_count) << c;
        EXPECT_EQ(cells[c].owner, 1u) << c;
    }

    const TurbidSceneTables& live = scene.turbid_tables();
    const VulkanTurbidFieldTable& resident = scene.turbid_residency().field_buffers;
    EXPECT_TRUE(list_observation_fields(live, resident, 2, 3).empty());
    // The second field becomes a stale SIF field.
    TurbidField& stale = scene.mutable_turbid_tables().fields.find_mutable(ids[1]);
    stale.spectral_source_kind = 2;
    stale.state.state_id += 1000;
    const std::vector<ObservationField> thermal = list_observation_fields(live, resident, 1, 3);
    ASSERT_EQ(thermal.size(), 1u);
    EXPECT_EQ(thermal[0].field->field_id, ids[0]);
    test::expect_error<std::invalid_argument>(
        [&] { list_observation_fields(live, resident, 2, 3); },
        "Stale TurbidState token belongs to another scene/domain or revision. No fallback was performed.");
    EXPECT_TRUE(scene.collect_observation_fields(3).bound());

    test::expect_error<std::runtime_error>(
        [&] { scene.collect_observation_fields(2); },
        "Passive Turbid observation bands do not match the sensor. No fallback was performed.");
    scene.mutable_turbid_residency().field_buffers.at(ids[0]).spectral_source_back.reset();
    test::expect_error<std::runtime_error>(
        [&] { scene.collect_observation_fields(3); },
        "Passive Turbid observation field is not resident. No fallback was performed.");
}

}  // namespace
}  // namespace orvik::vulkan
