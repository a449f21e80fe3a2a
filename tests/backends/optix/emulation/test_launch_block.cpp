// The scene part of the launch block on the emulated device: the passive
// Turbid observation it gathers from the resident field table (one field
// handed over as it is, several merged and rebased), the merge's refusals
// and its failure, and the process inputs it points at.
#include "backends/optix/emulation/seam.h"
#include "backends/optix/programs/launch_params.h"
#include "backends/optix/runtime/checks.h"
#include "backends/optix/runtime/optix_context.h"
#include "backends/optix/scene/scene_manager.h"
#include "tests/support/expect_error.h"
#include "tests/turbid/boundary_meshes.h"
#include "tests/turbid/fake_turbid_sampler.h"
#include "tests/turbid/turbid_fixtures.h"
#include "tests/turbid/turbid_state_fixtures.h"
#include "turbid/device_field_records.h"
#include "turbid/sampling_descriptor.h"

#include <cuda_runtime_api.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

namespace {

namespace emu = orvik::emulation;
using namespace orvik::turbid;
using orvik::backend::DeviceTurbidFieldCell;
using orvik::optix::SceneLaunchParams;
using orvik::optix::TurbidFieldBuffers;
using orvik::test::expect_error;

// Checks what fill_launch_params writes for a small scene with hand-made fields. Setup makes four
// one-triangle instances and three Turbid domains with a state each; add_field turns the next
// state into a host field with chosen cells and a matching device entry. In thermal mode a fill
// gathers the fields of source kind 1, pointing straight at the buffers of a single field or
// building a merged table that is reused while the fields stay the same. Results are read back
// from device memory or compared as raw bytes of the block.
constexpr uint32_t kNone = kTurbidFieldNoParent;
constexpr uint32_t kBlockBands = 2;

// A scene whose Turbid tables the test writes directly, as the commits will.
struct PassiveScene : orvik::optix::SceneManager {
    using orvik::SceneDescription::mutable_turbid_tables;
    explicit PassiveScene(orvik::optix::OptiXContext& context) : SceneManager(context) {}
};

// The returned address has no owner yet. add_field puts such addresses into a field view, whose
// buffers release_field_view frees.
template <class T>
CUdeviceptr to_device(const std::vector<T>& host) {
    void* memory = nullptr;
    orvik::optix::cuda_check(cudaMalloc(&memory, host.size() * sizeof(T)), "test alloc");
    orvik::optix::cuda_check(cudaMemcpy(memory, host.data(), host.size() * sizeof(T), cudaMemcpyHostToDevice),
                             "test upload");
    return reinterpret_cast<CUdeviceptr>(memory);
}

// The count is in elements of T, not bytes, and must not exceed what was allocated at the address.
template <class T>
std::vector<T> from_device(CUdeviceptr address, size_t count) {
    std::vector<T> host(count);
    orvik::optix::cuda_check(
        cudaMemcpy(host.data(), reinterpret_cast<void*>(address), count * sizeof(T), cudaMemcpyDeviceToHost),
        "test download");
    return host;
}

// The cells of one field: parent and owner of each, in cell order.
struct Layout {
    std::vector<uint32_t> parents;
    // Cells of one owner must be adjacent and owners ascending, because add_field records where
    // each owner's run ends.
    std::vector<uint32_t> owners;
    uint32_t owner_count;
};

class LaunchBlock : public testing::Test {
protected:
    void SetUp() override {
        emu::reset();
        context_ = std::make_unique<orvik::optix::OptiXContext>(0, "");
        scene_ = std::make_unique<PassiveScene>(*context_);
        const uint32_t mesh = scene_->add_mesh({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, {}, {{0, 1, 2}}, 0, {});
        // One triangle per instance makes 4 primitives, which is why the tests pass four
        // temperatures and instance maps of length 4.
        for (int i = 0; i < 4; ++i) scene_->add_instance(static_cast<int32_t>(mesh), float(i), 0, 0, 1);
        scene_->build();
        // Three domains on unit cubes, relations made once for all of them,
        // and a state on each; every field takes the next one.
        TurbidSceneTables& t = scene_->mutable_turbid_tables();
        std::vector<uint64_t> domains;
        for (uint64_t key = 1; key <= 3; ++key) {
            orvik::test::BoundaryRequest request(1, orvik::test::cube());
            request.domain.components[0] = orvik::test::turbid_component(key);
            TurbidDomainRequestView view = request.view();
            // Each pass has its own key and component, so the three calls make three domains
            // instead of updating one.
            view.domain_key = key;
            view.descriptor = make_turbid_sampling_descriptor(TurbidSamplingQuality::preview, 64, 3);
            view.descriptor.max_samples_per_leaf_cell = 4;
            view.sampling_revision = 1;
            domains.push_back(t.domains.build_or_update(view, sampler_.sampler()).domain_id);
        }
        t.domains.synthesize_relations();
        for (const uint64_t domain : domains) {
            const TurbidDomain& d = t.domains.find(domain);
            // The state input is sized by the domain's sample pool, so it can be made only after
            // the domain is built.
            states_.push_back(t.states.publish(d, orvik::test::turbid_state_input(d.pool.samples.size())));
        }
    }
    void TearDown() override {
        // The scene was built on the context and has to be destroyed before it.
        scene_.reset();
        context_.reset();
        emu::reset();
    }

    // Registers a field on a domain of its own with the given cells and
    // source kind, and places its device entry (bins and sources filled with
    // `tag`) in the scene's field table.
    uint64_t add_field(const Layout& layout, uint8_t source_kind, std::vector<int32_t> instance_map, float tag,
                       uint32_t bands = kBlockBands) {
        TurbidSceneTables& t = scene_->mutable_turbid_tables();
        // Setup publishes three states, so at() throws if a test asks for a fourth field.
        const TurbidStateToken state = states_.at(fields_made_++);
        const TurbidFieldToken token = t.fields.build_or_reuse(t.domains, t.states, state, {}, uint64_t(1) << 26);
        TurbidField& field = t.fields.find_mutable(token.field_id);
        const auto cells = static_cast<uint32_t>(layout.parents.size());
        // Replaces the cells the builder made, so the tests can write expected indices by hand.
        // The device records below are made from this host field, so all edits to it have to come
        // first.
        field.cells.assign(cells, TurbidFieldCell{});
        field.owner_bounds.assign(layout.owner_count, TurbidFieldBounds{});
        field.owner_cell_offsets.assign(layout.owner_count + 1, 0);
        for (uint32_t c = 0; c < cells; ++c) {
            field.cells[c].parent = layout.parents[c];
            field.cells[c].owner = layout.owners[c];
            // Later cells of an owner overwrite earlier ones, leaving the end of its run. Owners
            // {0, 0, 1, 1, 1} give offsets {0, 2, 5}: owner 0 has cells 0 and 1, owner 1 has cells
            // 2 to 4.
            field.owner_cell_offsets[layout.owners[c] + 1] = c + 1;
        }
        field.spectral_source_kind = source_kind;

        TurbidFieldBuffers entry;
        orvik::optix::TurbidFieldDeviceView& v = entry.view;
        v.cells = to_device(orvik::backend::make_device_field_cells(field));
        v.bounds = to_device(orvik::backend::make_device_field_bounds(field));
        v.bins = to_device(std::vector<float>(cells * 256, tag));
        // Sources take 32 values per band and cell, bins 256 per cell. The offsets 0.25 and 0.5
        // tell front from back, and the tag tells the fields apart: tag 2 gives 2.0 in the bins,
        // 2.25 in front and 2.5 in back.
        v.front_source = to_device(std::vector<float>(bands * cells * 32, tag + 0.25f));
        v.back_source = to_device(std::vector<float>(bands * cells * 32, tag + 0.5f));
        // Indexed by scene instance; the value is an owner of this field, or -1 where the field
        // does not cover the instance.
        v.instance_map = to_device(instance_map);
        v.band_count = bands;
        v.instance_map_length = static_cast<uint32_t>(instance_map.size());
        v.owner_count = layout.owner_count;
        v.cell_count = cells;
        entry.field_revision = field.field_revision;
        scene_->turbid_field_buffers()[token.field_id] = entry;
        return token.field_id;
    }

    SceneLaunchParams fill() {
        SceneLaunchParams params;
        scene_->fill_launch_params(params);
        return params;
    }

    // Takes the block from observation_cells to its end, so the observation members must stay last
    // and contiguous. Six 8-byte addresses and four 4-byte counts make the 64 bytes expected of an
    // empty observation.
    static std::vector<uint8_t> observation_bytes(const SceneLaunchParams& p) {
        const auto* bytes = reinterpret_cast<const uint8_t*>(&p);
        return {bytes + offsetof(SceneLaunchParams, observation_cells), bytes + sizeof p};
    }

    // 3 cells of one owner, and 5 cells of two owners.
    const Layout first_{{kNone, 0, 0}, {0, 0, 0}, 1};
    const Layout second_{{kNone, 0, kNone, 2, 2}, {0, 0, 1, 1, 1}, 2};

    orvik::test::FakeSampler sampler_;
    std::vector<TurbidStateToken> states_;
    size_t fields_made_ = 0;
    std::unique_ptr<orvik::optix::OptiXContext> context_;
    std::unique_ptr<PassiveScene> scene_;
};

// Both fields are resident and of source kind 1, but thermal mode is not switched on, so the fill
// must leave the observation all zero.
TEST_F(LaunchBlock, AReflectedSceneCarriesNoObservation) {
    add_field(first_, 1, {0, -1, -1, -1}, 1.0f);
    add_field(second_, 1, {-1, 0, 1, -1}, 2.0f);
    EXPECT_EQ(observation_bytes(fill()), std::vector<uint8_t>(64, 0));
}

TEST_F(LaunchBlock, OneKeptFieldIsHandedOverAsItIs) {
    const uint64_t thermal = add_field(first_, 1, {0, -1, -1, -1}, 1.0f);
    add_field(second_, 2, {-1, 0, 1, -1}, 2.0f);  // a SIF source: not kept in thermal mode
    scene_->set_thermal_mode(true, {10000.0f});
    const SceneLaunchParams p = fill();
    const orvik::optix::TurbidFieldDeviceView& entry = scene_->turbid_field_buffers().at(thermal).view;
    // Equal addresses show that the field's own buffers are used without a copy; the scene's
    // merged table stays unbuilt, as the zero address at the end confirms.
    EXPECT_EQ(p.observation_cells, entry.cells);
    EXPECT_EQ(p.observation_bins, entry.bins);
    EXPECT_EQ(p.observation_instance_map, entry.instance_map);
    EXPECT_EQ(p.observation_cell_count, 3u);
    EXPECT_EQ(p.observation_owner_count, 1u);
    EXPECT_EQ(p.observation_band_count, kBlockBands);
    EXPECT_EQ(p.observation_instance_map_length, 4u);
    EXPECT_EQ(scene_->passive_observation().view.cells, 0u);
}

TEST_F(LaunchBlock, SeveralKeptFieldsAreMergedOnceAndRebased) {
    add_field(first_, 1, {0, -1, -1, -1}, 1.0f);
    add_field(second_, 1, {-1, 0, 1, -1}, 2.0f);
    scene_->set_thermal_mode(true, {10000.0f});
    const SceneLaunchParams p = fill();
    // 3 + 5 cells and 1 + 2 owners. Bands and instance map length are common to both fields and
    // are not added up.
    EXPECT_EQ(p.observation_cell_count, 8u);
    EXPECT_EQ(p.observation_owner_count, 3u);
    EXPECT_EQ(p.observation_band_count, kBlockBands);
    EXPECT_EQ(p.observation_instance_map_length, 4u);

    std::vector<uint32_t> parents, owners;
    for (const DeviceTurbidFieldCell& c : from_device<DeviceTurbidFieldCell>(p.observation_cells, 8)) {
        parents.push_back(c.parent);
        owners.push_back(c.owner);
    }
    // Parents of the second field move up by the 3 cells before it: {none, 0, none, 2, 2} becomes
    // {none, 3, none, 5, 5}. The no-parent mark must not be shifted, or a root would point at a
    // cell. Owners move up by 1.
    EXPECT_EQ(parents, (std::vector<uint32_t>{kNone, 0, 0, kNone, 3, kNone, 5, 5}));
    EXPECT_EQ(owners, (std::vector<uint32_t>{0, 0, 0, 1, 1, 2, 2, 2}));
    // The maps {0, -1, -1, -1} and {-1, 0, 1, -1} combine per instance, with the second field's
    // owners raised by 1. Instance 3 is in neither and stays -1.
    EXPECT_EQ(from_device<int32_t>(p.observation_instance_map, 4), (std::vector<int32_t>{0, 1, 2, -1}));
    std::vector<float> first_cells;
    for (const auto& b : from_device<orvik::backend::DeviceTurbidFieldBounds>(p.observation_bounds, 3)) {
        first_cells.push_back(b.first_cell);
        first_cells.push_back(b.end_cell);
    }
    // First and end cell per owner, rebased like the parents: the second field's ranges 0 to 2 and
    // 2 to 5 become 3 to 5 and 5 to 8.
    EXPECT_EQ(first_cells, (std::vector<float>{0, 3, 3, 5, 5, 8}));
    // Each field's bins and sources land at its cell base.
    const std::vector<float> bins = from_device<float>(p.observation_bins, 8 * 256);
    EXPECT_EQ(bins[3 * 256 - 1], 1.0f);
    EXPECT_EQ(bins[3 * 256], 2.0f);
    const std::vector<float> back = from_device<float>(p.observation_back_source, kBlockBands * 8 * 32);
    // Sources are stored field by field with both bands together, so the second field starts at 2
    // * 3 * 32 = 192. Index 191 still holds 1 + 0.5 and index 192 holds 2 + 0.5.
    EXPECT_EQ(back[kBlockBands * 3 * 32 - 1], 1.5f);
    EXPECT_EQ(back[kBlockBands * 3 * 32], 2.5f);

    // Nothing changed: the merged table is current.
    emu::reset();
    const SceneLaunchParams again = fill();
    EXPECT_EQ(emu::call_count("cudaMalloc"), 0u);
    EXPECT_EQ(observation_bytes(again), observation_bytes(p));
}

TEST_F(LaunchBlock, MergeRefusals) {
    scene_->set_thermal_mode(true, {10000.0f});
    add_field(first_, 1, {0, -1, -1, -1}, 1.0f);
    // Both maps claim instance 0, which could then have no single owner in the merged map.
    const uint64_t second = add_field(second_, 1, {0, -1, 1, -1}, 2.0f);
    expect_error<std::runtime_error>([&] { fill(); },
                                     "A backend instance belongs to multiple resident Turbid observation domains");
    // Drops the device entry but keeps the host field, which still counts as kept and is now
    // missing on the device.
    orvik::optix::release_field_view(scene_->turbid_field_buffers().at(second).view);
    scene_->turbid_field_buffers().erase(second);
    expect_error<std::runtime_error>([&] { fill(); },
                                     "Passive Turbid observation field is not resident. No fallback was performed.");
    TurbidSceneTables& t = scene_->mutable_turbid_tables();
    // Source kind 0 takes the second field out of the observation, so the next refusal comes from
    // the third field, whose 3 bands differ from the first field's 2.
    t.fields.find_mutable(second).spectral_source_kind = 0;
    const uint64_t third = add_field(second_, 1, {-1, 0, 1, -1}, 2.0f, 3);
    expect_error<std::runtime_error>(
        [&] { fill(); },
        "Resident Turbid observation domains have mismatched spectral bands. No fallback was performed.");
    // An entry whose counts disagree with its host field is not merged.
    orvik::optix::TurbidFieldDeviceView& entry = scene_->turbid_field_buffers().at(third).view;
    // With the band count made to agree, the remaining mismatch is 4 cells in the entry against 5
    // in the host field.
    entry.band_count = kBlockBands;
    entry.cell_count = 4;
    expect_error<std::runtime_error>(
        [&] { fill(); }, "Resident Turbid observation field does not match its host field. No fallback was performed.");
}

// A failed rebuild leaves no counts beside released buffers, and the next
// fill rebuilds.
TEST_F(LaunchBlock, AFailedMergeKeepsNoCountsAndIsRebuilt) {
    scene_->set_thermal_mode(true, {10000.0f});
    add_field(first_, 1, {0, -1, -1, -1}, 1.0f);
    add_field(second_, 1, {-1, 0, 1, -1}, 2.0f);
    const std::vector<uint8_t> merged = [&] {
        SceneLaunchParams p = fill();
        // A rebuild may land at other addresses, so they are zeroed and the comparison covers the
        // four counts.
        p.observation_cells = p.observation_bounds = p.observation_bins = 0;
        p.observation_front_source = p.observation_back_source = p.observation_instance_map = 0;
        return observation_bytes(p);
    }();
    // A field changes (a new revision), and the rebuild fails at the bins.
    TurbidSceneTables& t = scene_->mutable_turbid_tables();
    // Retires one field and adds another of the same layout, so the table must be rebuilt but its
    // counts come out as before.
    t.fields.find_mutable(t.fields.field_ids().back()).spectral_source_kind = 0;
    add_field(second_, 1, {-1, 0, 1, -1}, 2.0f);
    // Armed after add_field, which allocates buffers itself. The merge gets its first two
    // allocations, and the third, for the bins, fails.
    emu::fail_next("cudaMalloc", 2);
    expect_error<std::runtime_error>([&] { fill(); }, "resident Turbid observation bin allocation failed");
    const orvik::optix::PassiveObservationTable& table = scene_->passive_observation();
    // With the hash cleared, the partly built table cannot pass for a current one, so the next
    // fill builds it again.
    EXPECT_EQ(table.hash, 0u);
    EXPECT_EQ(table.view.cell_count + table.view.owner_count + table.view.band_count + table.view.instance_map_length,
              0u);
    SceneLaunchParams p = fill();
    EXPECT_NE(p.observation_bins, 0u);
    p.observation_cells = p.observation_bounds = p.observation_bins = 0;
    p.observation_front_source = p.observation_back_source = p.observation_instance_map = 0;
    EXPECT_EQ(observation_bytes(p), merged);
}

TEST_F(LaunchBlock, TemperaturesPublishSlotZeroAndReachTheDevice) {
    scene_->set_primitive_temperatures({300, 301, 302, 303});
    const SceneLaunchParams p = fill();
    EXPECT_GE(p.process_resource_ids[0], 0);
    EXPECT_EQ(from_device<float>(p.primitive_temperatures, 4), (std::vector<float>{300, 301, 302, 303}));
    const StateFieldDescriptor& d = scene_->primitive_inputs().process_table().slot(0).descriptor;
    EXPECT_EQ(d.producer, 2);
    EXPECT_EQ(d.quantity, 5);
    EXPECT_EQ(d.elements, 4);
    EXPECT_EQ(d.bands, 1);
    // The StateField tables on the device hold the four values.
    EXPECT_EQ(p.state_value_count, 4);
    // The one published field has 4 elements in 1 band, so its 4 values are the whole state table.
    EXPECT_EQ(from_device<float>(p.state_values, 4), (std::vector<float>{300, 301, 302, 303}));

    // Instances added since the temperatures were set: the launch refuses
    // rather than read past the device array.
    scene_->add_instance(0, 9, 0, 0, 1);
    // The fifth instance makes 5 primitives against 4 stored temperatures.
    expect_error<std::runtime_error>([&] { fill(); }, "OptiX primitive temperatures have an invalid length");
}

TEST_F(LaunchBlock, AllMaterialsDiffuseByTheirSurfaceIds) {
    // A scene without materials does not count as diffuse. Later the two diffuse surface ids pass
    // together, and a single other surface turns the answer back to false.
    EXPECT_FALSE(scene_->all_materials_diffuse());
    scene_->add_material(orvik::kMaterialRegisteredSurface, 0, 0, orvik::fnv1a32("surface.lambertian"));
    scene_->add_material(orvik::kMaterialRegisteredSurface, 0, 0, orvik::fnv1a32("surface.diffuse_transmitter"));
    EXPECT_TRUE(scene_->all_materials_diffuse());
    scene_->add_material(orvik::kMaterialRegisteredSurface, 0, 0, orvik::fnv1a32("surface.rpv"));
    EXPECT_FALSE(scene_->all_materials_diffuse());
}

}  // namespace
