/*
 * Traces photons through the built scene with a Vulkan compute program and returns the tallied
 * power per band, as a one-layer map or as a layered grid. Both entry points check their
 * arguments, refresh and read the scene tables, choose a program and describe the run, then hand
 * over to one shared runner. The runner uploads the scene, zeroes the accumulators and submits
 * batches that all add into them. It looks at the collected status bits before it decodes a tally.
 * Incident and escaped power come from the device or, for simple sources without media, from a
 * balance worked out on the host.
 */
#include "backends/vulkan/transport/forward_flux.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>

#include "backends/vulkan/runtime/buffer.h"
#include "backends/vulkan/runtime/compute_pipeline.h"
#include "backends/vulkan/runtime/context.h"
#include "backends/vulkan/transport/fixed_point.h"
#include "backends/vulkan/scene/instance_records.h"
#include "backends/vulkan/scene/material_records.h"
#include "backends/vulkan/transport/optical_backward.h"
#include "backends/vulkan/scene/scene_manager.h"
#include "backends/vulkan/runtime/shader_files.h"
#include "core/field_program.h"
#include "core/optical_backward_result.h"
#include "core/runtime/pass_sizer.h"
#include "core/runtime/stopwatch.h"
#include "core/transport_failure.h"
#include "core/photon_grid.h"
#include "core/photon_tally_scale.h"
#include "core/requests/path_depths.h"
#include "core/scene/native_field_scene.h"

namespace orvik::vulkan {

// The record is uploaded byte for byte and its status is read back by offset, so host and program
// must agree on the layout. The asserted members lie on 16-byte boundaries; an edit that shifts
// one of them stops the build here.
static_assert(offsetof(ForwardFluxParams, emitter_direction) == 48 &&
              offsetof(ForwardFluxParams, hosek_wilkie_sun) == 64 && offsetof(ForwardFluxParams, tile_x) == 80 &&
              offsetof(ForwardFluxParams, sun_offset) == 96 && offsetof(ForwardFluxParams, prob_sun) == 112 &&
              offsetof(ForwardFluxParams, forward_mode) == 128 && offsetof(ForwardFluxParams, n_primitives) == 144 &&
              offsetof(ForwardFluxParams, bounds_min) == 160 && offsetof(ForwardFluxParams, bounds_max) == 176 &&
              offsetof(ForwardFluxParams, reserved0) == 192);

namespace {

constexpr const char kFluxProgramFile[] = "forward_flux.spv";
constexpr const char kFluxConstantProgramFile[] = "forward_flux_constant.spv";

// Slots of the flux family in the scene's pipeline-handle table, after the
// optical family.
constexpr size_t kFluxSetLayoutSlot = 16;
constexpr size_t kFluxPipelineLayoutSlot = 17;
// One slot for each pipeline that can be built. There is none for turbid with constant, because
// turbid takes precedence wherever the two are combined.
constexpr size_t kFluxMeshSlot = 18;
constexpr size_t kFluxMeshConstantSlot = 19;
constexpr size_t kFluxTurbidSlot = 20;

// Capacity of the programs' native key.
constexpr int32_t kFluxProgramCapacity = 128;
// Bounds the element count of a grid, bands included, so that a signed 32-bit index reaches every
// element.
constexpr int32_t kMaxCellElements = std::numeric_limits<int32_t>::max();
constexpr float kAnalyticPi = 3.1415927f;

constexpr const char kFluxExecutor[] = "vulkan.ray_query.optical_flux";
constexpr const char kForwardExecutor[] = "vulkan.ray_query.optical_forward";

// The messages of one mode.
struct ModeText {
    // Passed to check_path_depths by the entry points; pack_flux_scene throws the other two, so
    // that shared code still names the mode that failed.
    const char* depths;
    const char* normals;
    const char* surface_model;
};
constexpr ModeText kFluxText{"Vulkan flux path depths are invalid", "Vulkan flux requires one normal per vertex",
                             "Vulkan flux requires a registered surface model"};
constexpr ModeText kFieldText{"Vulkan radiation-field path depths are invalid",
                              "Vulkan radiation field requires one normal per vertex",
                              "Vulkan radiation field requires a registered surface model"};

// A host-visible storage buffer of the call holding `values` (one zero
// value when empty).
template <class T>
std::unique_ptr<Buffer> call_table(const VulkanContext& context, std::vector<T> values) {
    // Vulkan allows no buffer of size zero, and the descriptor set needs a buffer behind each
    // binding, so an empty table is padded. Where a zero element would look like real data, the
    // caller supplies its own placeholder.
    if (values.empty()) values.push_back(T{});
    const VkDeviceSize bytes = values.size() * sizeof(T);
    auto buffer = std::make_unique<Buffer>(context, bytes, kStorageUsage, kHostCoherentMemory);
    buffer->upload(values.data(), bytes, 0);
    return buffer;
}

// The programs add to what the accumulators hold, so a run has to start from zeros; the vector's
// value-initialised elements provide them.
std::unique_ptr<Buffer> zeroed_accumulators(const VulkanContext& context, uint64_t count) {
    return call_table(context, std::vector<FixedPointAccumulator>(count));
}

// Counts elements, not bytes. An offset of 4 with 3 bands fits a table of 7 values but not one of
// 6; a negative offset fails.
bool within(int64_t offset, int64_t count, int64_t size) { return offset >= 0 && offset + count <= size; }

// Plain integer arithmetic, so the alignment need not be a power of two, but it must not be zero.
// 36 at an alignment of 16 gives 51 / 16 = 3, hence 48.
VkDeviceSize round_up(VkDeviceSize value, VkDeviceSize alignment) {
    return (value + alignment - 1) / alignment * alignment;
}

// What both modes pack of the scene, in their order of checks.
struct FluxSceneRecords {
    OpticalGeometryRecords geometry;
    std::vector<ForwardFluxMaterialRecord> materials;
    std::vector<float> spectral;  // parameters, then band wavelengths
    // Counts placed triangles: a mesh used by two instances counts twice.
    int64_t n_primitives = 0;
};

// Throws before any buffer of the call exists. Normals are checked first, for each mesh whether or
// not an instance uses it, and materials only after the geometry is packed, so a scene with both
// faults reports the normals.
FluxSceneRecords pack_flux_scene(const SceneTables& t, const std::vector<SceneMaterial>& material_list,
                                 const ModeText& text) {
    for (int32_t m = 0; m < t.mesh_count; ++m) {
        if (t.meshes[m].normals == nullptr) throw std::runtime_error(text.normals);
    }
    FluxSceneRecords records;
    records.geometry = pack_optical_geometry(t);
    for (int32_t i = 0; i < t.instance_count; ++i) {
        const int32_t mesh = t.instances[i].mesh_id;
        // An instance whose mesh id is out of range adds nothing instead of reading past the
        // table. Two instances of a 100-triangle mesh and one of a 12-triangle mesh give 212.
        records.n_primitives += mesh >= 0 && mesh < t.mesh_count ? t.meshes[mesh].triangle_count : 0;
    }
    for (const SceneMaterial& m : material_list) {
        // Two conditions must hold: the type must be a registered surface, and its model id must
        // resolve to a name.
        if (m.type != kMaterialRegisteredSurface || surface_model_name(m.surface_model_id).empty()) {
            throw std::runtime_error(text.surface_model);
        }
        records.materials.push_back(pack_backward_optical_material(m));
    }
    records.spectral = copy_of(t.spectral_params, t.spectral_param_count);
    // The wavelengths go behind the parameters so that the spectral offsets stored elsewhere stay
    // valid. With 12 parameters and 3 bands they occupy elements 12 to 14, and
    // spectral_param_count tells the program where they begin. A negative count appends nothing.
    records.spectral.insert(records.spectral.end(), t.compiled.band_wavelengths_nm,
                            t.compiled.band_wavelengths_nm + std::max<int64_t>(t.compiled.band_wavelength_count, 0));
    return records;
}

// The program of a run and its identity: the constant program for scenes
// without optical turbid media whose compiler profile is constant.
struct FluxProgram {
    // Never true together with constant, as choose_flux_program allows the constant program only
    // without media.
    bool turbid = false;
    bool constant = false;
    backend::FieldProgramSelection selection;
};

}  // namespace

// --- Host functions -----------------------------------------------------------------------------

void check_flux_cell_count(int32_t nx, int32_t ny, int32_t num_bands) {
    // Divides instead of multiplying so that the test itself cannot overflow: nx * ny is formed
    // only once the first half has shown that it fits. The arguments must be positive, which the
    // caller checks before. For 40000 by 40000 cells the first half passes (2147483647 / 40000 =
    // 53687), but with 2 bands 1600000000 exceeds 1073741823 and the grid is refused.
    if (nx > kMaxCellElements / ny || nx * ny > kMaxCellElements / num_bands) {
        throw std::overflow_error("irradiance-map grid element count exceeds signed device index range");
    }
}

void check_radiation_field_cell_count(int64_t layers, int32_t nx, int32_t ny, int32_t num_bands) {
    const uint64_t limit = static_cast<uint64_t>(kMaxCellElements);
    uint64_t cells = static_cast<uint64_t>(layers);
    for (const int32_t n : {ny, nx, num_bands}) {
        // Tested before each multiplication, so cells never exceeds the limit. 2000 layers of 1000
        // by 1000 cells reach 2000000000 and pass with one band; with two, the last step compares
        // against 1073741823 and throws. A zero dimension would divide by zero, so the sizes must
        // be checked before.
        if (cells > limit / static_cast<uint64_t>(n)) {
            throw std::overflow_error("Vulkan radiation-field grid element count exceeds signed device index range");
        }
        cells *= static_cast<uint64_t>(n);
    }
}

RadiationFieldLayout radiation_field_layout(uint64_t cells, uint64_t leaf_rows, uint32_t bands,
                                            VkDeviceSize min_offset_alignment) {
    // A storage descriptor's offset must be a multiple of the device's minimum alignment. The
    // floor of 4 also keeps round_up from dividing by zero if the given alignment is 0.
    const VkDeviceSize alignment = std::max<VkDeviceSize>(4, min_offset_alignment);
    RadiationFieldLayout layout;
    const uint64_t grid = cells * bands;
    // The order is that of the kRange indices and of the binding list in run_forward_photons. The
    // leaf range keeps one row even without leaves, because a descriptor cannot have an empty
    // range. 4 cells, no leaf rows and 3 bands give 12, 3, 3, 3, 3, 12 and 12 accumulators.
    layout.count = {grid, std::max<uint64_t>(leaf_rows, 1) * bands, bands, bands, bands, grid, grid};
    VkDeviceSize end = 0;
    for (size_t r = 0; r < kRadiationFieldRangeCount; ++r) {
        // Continuing with 12 grid accumulators of 16 bytes and an alignment of 256: the grid ends
        // at 192, the leaf range starts at 256 and ends at 304, and the terrain starts at 512. The
        // last range ends at 1728, which becomes the buffer size; no padding follows it.
        layout.offset[r] = r == 0 ? 0 : round_up(end, alignment);
        end = layout.offset[r] + layout.count[r] * sizeof(FixedPointAccumulator);
    }
    layout.bytes = end;
    return layout;
}

// Gives the power per band that enters through the emission rectangle: irradiance on the
// horizontal times its area. prob_sun only decides which sources take part and does not scale
// them, since it splits photons between the sources and not their power.
std::vector<float> analytic_incident(const AnalyticIncident& s, int32_t bands) {
    // Only the sources that emit photons bring power in (emit_photon).
    const bool sky = s.sky_offset >= 0;
    // Without a sky the sun is the only source, whatever prob_sun says. A sun direction with z
    // below 0.01 brings in nothing, so such a scene without a sky has zero incident power.
    const bool sun = (!sky || s.prob_sun > 0.0f) && s.sun_z >= 0.01f;
    // At prob_sun = 1 no photon starts from the sky, so its spectrum must not be counted even
    // though the table has one.
    const bool sky_photons = sky && s.prob_sun < 1.0f;
    std::vector<float> incident(static_cast<size_t>(bands), 0.0f);
    for (int32_t j = 0; j < bands; ++j) {
        // The sun's value is projected onto the horizontal by sun_z, and the uniform sky's is
        // multiplied by pi, the cosine integral over the hemisphere. With sun_z 0.5, a sun of 2, a
        // sky of 0.1, both sources active and a 10 by 10 extent, the result is (1 + 0.314) * 100,
        // about 131.4.
        const float direct = sun ? std::fabs(s.sun_z) * s.spectral[s.sun_offset + j] : 0.0f;
        const float diffuse = sky_photons ? kAnalyticPi * s.spectral[s.sky_offset + j] : 0.0f;
        incident[static_cast<size_t>(j)] = (direct + diffuse) * s.extent_x * s.extent_y;
    }
    return incident;
}

// Works by balance: whatever neither the terrain nor the grid has taken counts as escaped. For
// incident {10, 10}, terrain {0.5, 0.5} and a two-band grid {1, 2, 3, 4}, band 0 takes 0.5 + 1 + 3
// and band 1 takes 0.5 + 2 + 4, which leaves {5.5, 3.5}.
std::vector<float> analytic_escaped(const std::vector<float>& incident, const std::vector<float>& terrain,
                                    const std::vector<float>& grid, int32_t bands) {
    std::vector<float> escaped(static_cast<size_t>(bands), 0.0f);
    for (int32_t j = 0; j < bands; ++j) {
        // Summed in double so that small cells are not lost against a large running sum when the
        // grid has many of them.
        double absorbed = 0.0;
        for (size_t e = static_cast<size_t>(j); e < grid.size(); e += static_cast<size_t>(bands)) absorbed += grid[e];
        const float taken = (terrain.empty() ? 0.0f : terrain[static_cast<size_t>(j)]) + static_cast<float>(absorbed);
        // Sampling noise and rounding can make the tallies exceed the incident power slightly; the
        // clamp keeps the result from going negative.
        escaped[static_cast<size_t>(j)] = std::max(0.0f, incident[static_cast<size_t>(j)] - taken);
    }
    return escaped;
}

// --- Pipelines ----------------------------------------------------------------------------------

void VulkanSceneManager::ensure_flux_pipeline(bool turbid, bool constant) {
    const PipelineLayoutShape shape{FLUX_BINDING_COUNT, true, 0};
    // The three pipelines share one pair of layouts, made on the first call. Both slots are filled
    // together, so testing one is enough.
    if (pipeline_handles_.empty(kFluxSetLayoutSlot)) {
        PipelineFamily family;
        create_family_layouts(*context_, family, "flux", shape);
        pipeline_handles_.set(kFluxSetLayoutSlot, family.set_layout);
        pipeline_handles_.set(kFluxPipelineLayoutSlot, family.pipeline_layout);
    }
    const char* file = constant && !turbid ? kFluxConstantProgramFile : kFluxProgramFile;
    // run_forward_photons repeats this rule to find its slot, and the two must change together.
    // Turbid gives slot 20 and the general file whatever constant says; constant alone gives slot
    // 19 and the constant file.
    const size_t slot = turbid ? kFluxTurbidSlot : (constant ? kFluxMeshConstantSlot : kFluxMeshSlot);
    if (!pipeline_handles_.empty(slot)) return;
    // The turbid and the general mesh pipeline are built from the same file; only the last
    // argument tells them apart.
    pipeline_handles_.set(slot, create_compute_pipeline(*context_, program_path(trace_shader_, file), shape, "main",
                                                        "flux", turbid ? 1u : 0u));
}

// --- The runs -----------------------------------------------------------------------------------

namespace {

// What differs between the two modes once the checks have passed.
struct FluxRunShape {
    bool field = false;  // the layered radiation field
    int32_t nx = 0;
    int32_t ny = 0;
    int32_t bands = 0;
    int64_t num_photons = 0;
    // Holds the result of sun_choice_probability, not the caller's raw argument.
    float prob_sun = 1.0f;
    // Stays 0 for the radiation field, whose entry point takes no bounce limit.
    int32_t max_bounces = 0;
    int32_t max_depth = 0;
    int32_t rr_depth = 0;
    bool decompose = false;
    // Used by the radiation field alone, where a negative id means that no instance is the
    // terrain. The map sends 0 to the program instead.
    int32_t terrain_instance_id = 0;
    bool per_leaf = true;
    std::vector<float> heights;  // the map's height range or the layer heights
};

// The scene's program choice, its key and the check that the key covers
// the compiler's requirements.
FluxProgram choose_flux_program(const VulkanSceneManager& scene, const SceneTables& t) {
    const NativeFieldScene native_scene(scene);
    scene.field_program_state().native_requirements(native_scene.data());
    FluxProgram program;
    program.selection.compiler = scene.compiler_field_requirements();
    program.turbid = t.medium_count > 0;
    program.constant = !program.turbid && program.selection.compiler.profile == backend::kFieldKindConstant;
    // The digest has to come from the file that ensure_flux_pipeline will load, so the choice here
    // follows the same rule: the constant file only for a constant profile without media.
    const std::string digest = artifact_sha256(
        program_path(scene.trace_shader(), program.constant ? kFluxConstantProgramFile : kFluxProgramFile));
    program.selection.program = backend::make_native_program_key(
        "vulkan", program.turbid ? "turbid" : "mesh", program.selection.compiler.workflow,
        program.constant ? backend::kFieldKindConstant : backend::kFieldKindReconstructed, kFluxProgramCapacity,
        digest);
    program.selection.compiler.check_covered_by(program.selection.program);
    program.selection.selected = true;
    return program;
}

// What a run reads back, before the mode picks its vectors.
struct FluxRunOutputs {
    // Filled for the map alone; the radiation field leaves these four empty.
    std::vector<float> downwelling, upwelling, downwelling_direct, downwelling_diffuse;
    std::vector<float> grid, leaf, terrain, escaped, incident, grid_direct, grid_diffuse;
    double pipeline_seconds = 0.0;
    double dispatch_seconds = 0.0;
};

// Packs the scene, runs the photons in batches and decodes the tallies.
FluxRunOutputs run_forward_photons(VulkanSceneManager& manager, const SceneTables& t, bool turbid, bool constant,
                                   const FluxRunShape& shape, PhotonGridExtent extent, const ModeText& text,
                                   const ProgressCallback& progress) {
    const SceneDescription& scene = manager;
    // Lives until the function returns, so it spans the packing, the dispatches and the readback.
    const SceneDescription::QueryPin pin(scene);
    FluxSceneRecords records = pack_flux_scene(t, scene.materials().table().materials(), text);
    // The scene check refuses what the mode's own checks do not cover.
    scene.check_settings();
    // One row for each placed triangle and one for each medium, each row holding a value per band.
    const int64_t leaf_rows = records.n_primitives + t.medium_count;
    // The product is formed in 64 bits before it is compared. A billion triangles pass the first
    // test, but with 3 bands the 3000000000 elements fail the second.
    if (records.n_primitives > std::numeric_limits<int32_t>::max() ||
        leaf_rows * int64_t{shape.bands} > std::numeric_limits<int32_t>::max()) {
        throw std::overflow_error("Vulkan primitive count exceeds int range");
    }
    const uint64_t bands = static_cast<uint64_t>(shape.bands);
    // n + 1 heights bound n layers: 0, 2 and 5 make two. The map is a single layer between its two
    // heights.
    const uint64_t layers = shape.field ? shape.heights.size() - 1 : 1;
    const uint64_t cells = layers * static_cast<uint64_t>(shape.ny) * static_cast<uint64_t>(shape.nx);

    VkPhysicalDeviceProperties properties{};
    vkGetPhysicalDeviceProperties(manager.context().physical_device, &properties);
    const uint32_t range_limit = properties.limits.maxStorageBufferRange;
    const RadiationFieldLayout layout =
        radiation_field_layout(cells, static_cast<uint64_t>(leaf_rows), static_cast<uint32_t>(bands),
                               properties.limits.minStorageBufferOffsetAlignment);
    // No descriptor could address a larger table: refuse before uploading.
    const uint32_t range_bindings[kRadiationFieldRangeCount] = {
        FLUX_BINDING_GRID,     FLUX_BINDING_LEAF,        FLUX_BINDING_TERRAIN,     FLUX_BINDING_ESCAPED,
        FLUX_BINDING_INCIDENT, FLUX_BINDING_GRID_DIRECT, FLUX_BINDING_GRID_DIFFUSE};
    // The index r runs through the bindings and the layout alike, so the binding list must keep
    // the layout's order. Each range is tested by itself, because the limit applies to a
    // descriptor and not to the one buffer that the seven ranges share.
    for (size_t r = 0; r < kRadiationFieldRangeCount; ++r) {
        check_storage_range(range_bindings[r], layout.count[r] * sizeof(FixedPointAccumulator), range_limit);
    }

    // Buffers of the call.
    const VulkanContext& context = manager.context();
    PipelineHandleTable& handles = manager.pipeline_handles();
    const auto properties_and_closures =
        pack_property_and_surface_records(scene.materials().property_fields(), scene.materials().surface_closures());
    // From here on the vectors of records are moved into buffers and must not be read again.
    // n_primitives is a plain number and stays usable for the parameters below.
    std::unique_ptr<Buffer> normals = call_table(context, std::move(records.geometry.normals));
    std::unique_ptr<Buffer> triangles = call_table(context, std::move(records.geometry.triangles));
    std::unique_ptr<Buffer> meshes = call_table(context, std::move(records.geometry.meshes));
    std::unique_ptr<Buffer> instances = call_table(context, std::move(records.geometry.instances));
    std::unique_ptr<Buffer> materials = call_table(context, std::move(records.materials));
    std::unique_ptr<Buffer> spectral = call_table(context, records.spectral);
    std::unique_ptr<Buffer> heights = call_table(context, shape.heights);
    std::unique_ptr<Buffer> offsets = call_table(context, std::move(records.geometry.instance_primitive_offsets));
    std::unique_ptr<Buffer> positions = call_table(context, std::move(records.geometry.positions));
    std::vector<OpticalTurbidMediumRecord> media = copy_of(t.media, t.medium_count);
    // The binding needs a record even without media. Its spectral offset is set to -1, since the
    // zero that call_table would supply is a real position in the spectral table.
    if (media.empty()) {
        media.emplace_back();
        media.back().homogeneous_spectral_offset = -1;
    }
    std::unique_ptr<Buffer> media_buffer = call_table(context, std::move(media));
    // Without ids a single -1 is bound, because the zero that call_table adds to an empty table
    // would name the first medium.
    std::unique_ptr<Buffer> medium_ids =
        call_table(context, t.material_medium_id_count > 0 ? copy_of(t.material_medium_ids, t.material_medium_id_count)
                                                           : std::vector<int32_t>{-1});
    std::unique_ptr<Buffer> fields = call_table(context, properties_and_closures.first);
    std::unique_ptr<Buffer> closures = call_table(context, properties_and_closures.second);
    std::unique_ptr<Buffer> texcoords = call_table(context, std::move(records.geometry.texcoords));
    std::unique_ptr<Buffer> textures = call_table(context, pack_texture_records(scene.materials().textures()));
    std::unique_ptr<Buffer> texels = call_table(context, copy_texture_texels(scene.materials().textures()));
    std::unique_ptr<Buffer> texture_wavelengths =
        call_table(context, copy_of(t.compiled.textures.wavelengths, t.compiled.textures.wavelength_count));
    // The map's column tallies; the field binds a placeholder there.
    const uint64_t map_cells = shape.field ? 1 : cells * bands;
    // map_cells includes the bands: 100 by 50 cells with 3 bands make 15000 accumulators, or
    // 240000 bytes per buffer. In the map the grid range is of the same size, so the range check
    // above covers these four buffers too.
    std::unique_ptr<Buffer> down = zeroed_accumulators(context, map_cells);
    std::unique_ptr<Buffer> up = zeroed_accumulators(context, map_cells);
    std::unique_ptr<Buffer> down_direct = zeroed_accumulators(context, map_cells);
    std::unique_ptr<Buffer> down_diffuse = zeroed_accumulators(context, map_cells);
    auto accumulators = std::make_unique<Buffer>(context, layout.bytes, kStorageUsage, kHostCoherentMemory);
    // Clears the whole buffer, padding between the ranges included, as the tallies are added to
    // what is there.
    std::vector<uint8_t> zeros(static_cast<size_t>(layout.bytes), 0);
    accumulators->upload(zeros.data(), layout.bytes, 0);

    // Pipeline.
    const size_t slot = turbid ? kFluxTurbidSlot : (constant ? kFluxMeshConstantSlot : kFluxMeshSlot);
    // The time covers only the pipeline's creation and is close to zero when an earlier run has
    // already filled the slot.
    const auto jit_start = std::chrono::steady_clock::now();
    if (handles.empty(slot)) manager.ensure_flux_pipeline(turbid, constant);
    FluxRunOutputs out;
    out.pipeline_seconds = seconds_since(jit_start);
    // The layouts are created in ensure_flux_pipeline, so this has to come after it. A filled
    // pipeline slot implies that both layout slots are filled.
    PipelineFamily family;
    family.set_layout = handles.set_layout(kFluxSetLayoutSlot);
    family.pipeline_layout = handles.pipeline_layout(kFluxPipelineLayoutSlot);
    // One binding, the first, is taken by the acceleration structure, which leaves
    // FLUX_BINDING_COUNT - 1 for storage buffers.
    CallDescriptorSet set(context, family, FLUX_BINDING_COUNT - 1, true);
    set.write_acceleration_structure(manager.top_level());
    const auto range = [&](size_t r) {
        return StorageBinding{accumulators.get(), layout.offset[r], layout.count[r] * sizeof(FixedPointAccumulator)};
    };
    // The record, then the bands' tally exponents.
    std::unique_ptr<Buffer> params_buffer = std::make_unique<Buffer>(
        context, sizeof(ForwardFluxParams) + static_cast<VkDeviceSize>(shape.bands) * sizeof(int32_t), kStorageUsage,
        kHostCoherentMemory);
    // The list fills consecutive bindings from 1 on, so its order is part of the interface with
    // the programs: normals takes 1 and params_buffer 11. A buffer inserted in the middle would
    // shift all that follow.
    set.write_storage_buffers(1, {{normals.get()},
                                  {triangles.get()},
                                  {meshes.get()},
                                  {instances.get()},
                                  {materials.get()},
                                  {spectral.get()},
                                  {down.get()},
                                  {up.get()},
                                  {down_direct.get()},
                                  {down_diffuse.get()},
                                  {params_buffer.get()},
                                  range(kRangeGrid),
                                  range(kRangeLeaf),
                                  range(kRangeTerrain),
                                  {heights.get()},
                                  {offsets.get()},
                                  {positions.get()},
                                  {media_buffer.get()},
                                  {medium_ids.get()},
                                  range(kRangeEscaped),
                                  range(kRangeIncident),
                                  range(kRangeGridDirect),
                                  range(kRangeGridDiffuse),
                                  {fields.get()},
                                  {closures.get()},
                                  {texcoords.get()},
                                  {textures.get()},
                                  {texels.get()},
                                  {texture_wavelengths.get()}});

    // Parameters.
    const bool analytic_totals = !turbid && t.sky.hosek_wilkie_offset < 0 && t.sky.directional_offset < 0;
    const bool repetitive = photons_wrap_tile(t.repetition);
    ForwardFluxParams params{};
    params.num_bands = static_cast<uint32_t>(shape.bands);
    params.nx = static_cast<uint32_t>(shape.nx);
    params.ny = static_cast<uint32_t>(shape.ny);
    params.max_depth = shape.max_depth;
    params.rr_depth = shape.rr_depth;
    params.max_bounces = shape.max_bounces;
    params.extent_x = extent.x;
    params.extent_y = extent.y;
    params.measurement_plane_height = t.measurement_plane_height;
    const double emission_area = photon_emission_area(t.repetition, extent, t.bounds_min, t.bounds_max);
    // The share of the emission area that one photon stands for: an area of 100 and a million
    // photons give 0.0001. More photons therefore lower each one's weight and leave the total
    // power unchanged.
    params.area_per_photon = static_cast<float>(emission_area) / static_cast<float>(shape.num_photons);
    params.emitter_direction = make_float4(t.emitter.direction[0], t.emitter.direction[1], t.emitter.direction[2], 0);
    params.hosek_wilkie_sun =
        make_float4(t.sky.hw_sun_direction[0], t.sky.hw_sun_direction[1], t.sky.hw_sun_direction[2], 0.0f);
    params.tile_x = extent.x;
    params.tile_y = extent.y;
    params.top_height = t.bounds_max[2];
    // The tile walls wrap photons only where the scene repeats its tile.
    params.num_repetitions = repetitive ? static_cast<float>(t.repetition.num_repetitions) : 0.0f;
    params.sun_offset = t.emitter.spectral_offset;
    params.sky_offset = t.sky.isotropic_offset;
    params.hosek_wilkie_offset = t.sky.hosek_wilkie_offset;
    params.decompose = shape.decompose ? 1u : 0u;
    params.prob_sun = shape.prob_sun;
    // Also the index of the first band wavelength, which pack_flux_scene appended behind the
    // parameters. A float holds whole numbers exactly up to 2^24.
    params.spectral_param_count = static_cast<float>(t.spectral_param_count);
    // The device tallies the incident and escaped power when the host cannot derive them: with
    // media, a Hosek-Wilkie sky or a directional sky. The readback below branches on the same
    // analytic_totals, so flag and branch must stay together.
    params.device_incident = analytic_totals ? 0.0f : 1.0f;
    params.forward_mode = shape.field ? FLUX_MODE_RADIATION_FIELD : FLUX_MODE_IRRADIANCE_MAP;
    params.layers = static_cast<uint32_t>(layers);
    params.terrain_instance_id = shape.field ? shape.terrain_instance_id : 0;
    params.per_leaf = shape.per_leaf ? 1u : 0u;
    params.n_primitives = static_cast<uint32_t>(records.n_primitives);
    // Shifted by one so that 0 can mean no directional sky: an offset of 0 is sent as 1, and an
    // offset of -1 as 0.
    params.directional_sky_offset_plus_one = t.sky.directional_offset >= 0 ? t.sky.directional_offset + 1 : 0;
    params.medium_count = static_cast<uint32_t>(std::max(t.medium_count, 0));
    params.medium_index_count = static_cast<uint32_t>(std::max<int64_t>(t.material_medium_id_count, 0));
    params.bounds_min = make_float4(t.bounds_min[0], t.bounds_min[1], t.bounds_min[2], 0.0f);
    params.bounds_max = make_float4(t.bounds_max[0], t.bounds_max[1], t.bounds_max[2], 0.0f);
    check_photon_run_power(t, shape.bands, shape.prob_sun, emission_area / static_cast<double>(shape.num_photons),
                           shape.num_photons);
    // The same exponents go to the program and into the decoding below. Decoding with others would
    // scale a band by a power of two, so they are worked out once from the run's final weight,
    // photon count and depth.
    const std::vector<int32_t> tally_exponents = photon_tally_exponents(
        t, shape.bands, shape.prob_sun, params.area_per_photon, shape.num_photons, shape.max_depth);
    // Placed behind the record, band j at sizeof(params) + 4 * j. The passes rewrite only the
    // record, so one upload lasts for the whole run.
    params_buffer->upload(tally_exponents.data(), tally_exponents.size() * sizeof(int32_t), sizeof(params));

    // Batches, each in passes sized by time with a look for Ctrl-C between
    // them (a batch is seconds of lavapipe work); every photon keeps its
    // global index and the tallies add in fixed point, so the split leaves
    // the results unchanged. Progress comes once per batch.
    const VkPipeline pipeline = handles.pipeline(slot);
    // Failures of the photons' region queries, as the CPU tracers report them.
    uint32_t status = 0;
    const auto start = std::chrono::steady_clock::now();
    run_batches_in_passes(
        shape.num_photons, FLUX_BATCH_PHOTONS,
        [&](int64_t first, int64_t count) {
            // Both numbers fit 32 bits because the entry points refuse more than 2^32-1 photons.
            params.batch_photons = static_cast<uint32_t>(count);
            params.first_photon = static_cast<uint32_t>(first);
            // The upload also resets the status in the buffer, since the host's copy keeps its
            // zero. That is why the bits of a pass are read back and merged into status before the
            // next pass overwrites them.
            params_buffer->upload(&params, sizeof(params), 0);
            manager.context().immediate_submit(
                record_forward_flux_dispatch(pipeline, family.pipeline_layout, set.set, params.batch_photons, bands));
            uint32_t pass_status = 0;
            params_buffer->download(&pass_status, sizeof(pass_status), offsetof(ForwardFluxParams, status));
            status |= pass_status;
        },
        [&](int64_t traced) {
            // The callback is optional. It gets the photons traced so far, the total and the
            // milliseconds since the first dispatch.
            if (progress) progress(traced, shape.num_photons, static_cast<float>(milliseconds_since(start)));
        },
        photon_first_pass(FLUX_BATCH_PHOTONS));
    out.dispatch_seconds = seconds_since(start);
    // An overflowed tally no longer holds its sum, so the run throws before any readback. Overflow
    // is tested first and thus wins over other failures reported in the same run.
    if ((status & FLUX_STATUS_TALLY_OVERFLOW) != 0) throw std::overflow_error(kFixedPointTallyOverflow);
    const uint32_t failures = transport_failure_flags(status);
    if (failures != 0) throw std::runtime_error(native_transport_error_message(failures));

    // Readback.
    if (!shape.field) {
        out.downwelling = download_fixed_point_accumulators(*down, map_cells, tally_exponents);
        out.upwelling = download_fixed_point_accumulators(*up, map_cells, tally_exponents);
        out.downwelling_direct = download_fixed_point_accumulators(*down_direct, map_cells, tally_exponents);
        out.downwelling_diffuse = download_fixed_point_accumulators(*down_diffuse, map_cells, tally_exponents);
    }
    // Each range starts at band 0, so the exponents line up when a range is decoded on its own
    // from its offset.
    const auto decoded = [&](size_t r) {
        return download_fixed_point_accumulators(*accumulators, layout.count[r], tally_exponents, layout.offset[r]);
    };
    out.grid = decoded(kRangeGrid);
    // Without leaf rows the range still holds its one padding row; skipping it leaves the vector
    // empty instead of returning a row that belongs to nothing.
    if (leaf_rows > 0) {
        out.leaf = decoded(kRangeLeaf);
        out.leaf.resize(static_cast<size_t>(leaf_rows) * bands);
    }
    out.terrain = decoded(kRangeTerrain);
    if (analytic_totals) {
        AnalyticIncident source;
        // Borrows the scene's table, which t keeps reachable for as long as source is used.
        source.spectral = t.spectral_params;
        source.sun_offset = t.emitter.spectral_offset;
        source.sky_offset = t.sky.isotropic_offset;
        source.sun_z = t.emitter.direction[2];
        source.prob_sun = shape.prob_sun;
        // The emission area's sides: the tile, or the scene box's footprint.
        source.extent_x = repetitive ? extent.x : t.bounds_max[0] - t.bounds_min[0];
        source.extent_y = repetitive ? extent.y : t.bounds_max[1] - t.bounds_min[1];
        out.incident = analytic_incident(source, shape.bands);
        // In the field a negative terrain id means there is no terrain to charge, so an empty
        // vector is passed and counts as zero. The map always subtracts its terrain tally.
        const bool terrain_counts = !shape.field || shape.terrain_instance_id >= 0;
        out.escaped =
            analytic_escaped(out.incident, terrain_counts ? out.terrain : std::vector<float>{}, out.grid, shape.bands);
    } else {
        out.escaped = decoded(kRangeEscaped);
        out.incident = decoded(kRangeIncident);
    }
    out.grid_direct = decoded(kRangeGridDirect);
    out.grid_diffuse = decoded(kRangeGridDiffuse);
    return out;
}

}  // namespace

// The checks run from cheap to costly: the arguments first, then the scene's data, then the tables
// and the program. A failed check leaves the caller's result untouched, as it is reset only
// afterwards; a failure during the run leaves it with its dimensions and execution record but no
// tallies.
void VulkanSceneManager::simulate_flux(FluxResult& result, int32_t nx, int32_t ny, int64_t num_photons,
                                       int32_t num_bands, float prob_sun, int32_t max_bounces, int32_t max_depth,
                                       int32_t rr_depth, bool decompose, ProgressCallback progress) {
    const SceneDescription& scene = *this;
    if (!is_built()) throw std::runtime_error("Vulkan: build the scene before simulating flux");
    if (nx < 1 || ny < 1) throw std::invalid_argument("Vulkan flux grid dimensions must be positive");
    if (num_photons < 1) throw std::invalid_argument("Vulkan flux photon count must be positive");
    // The program gets the global photon index as a 32-bit number, which sets this limit.
    if (num_photons > kMaxFluxPhotons) {
        throw std::invalid_argument("Vulkan flux currently supports at most 2^32-1 photons per run");
    }
    if (num_bands < 1 || num_bands != this->num_bands()) {
        throw std::invalid_argument("Vulkan flux band count must match the built scene");
    }
    // Divides by ny and num_bands, so it must come after the tests that they are positive.
    check_flux_cell_count(nx, ny, num_bands);
    check_path_depths({max_depth, rr_depth, max_bounces}, kFluxText.depths);
    if (scene.materials().table().materials().empty() || scene.materials().spectral_parameters().values().empty()) {
        throw std::runtime_error("Vulkan flux requires optical scene data");
    }
    // Must come before tables(), so that the run packs the refreshed state.
    refresh_primitive_tables();
    const SceneTables t = tables();
    FluxProgram program = choose_flux_program(*this, t);
    // analytic_incident reads num_bands values from this offset without a check of its own, so a
    // missing or truncated sun block has to be refused here.
    if (!within(t.emitter.spectral_offset, num_bands, t.spectral_param_count)) {
        throw std::out_of_range("Vulkan flux sun spectrum is invalid");
    }
    // The extent and prob_sun as the other modules check them.
    const PhotonGridExtent extent = photon_grid_extent(t.repetition, t.sensor);
    check_irradiance_map_scene(extent, prob_sun, num_bands, num_bands);
    FluxRunShape shape;
    shape.nx = nx;
    shape.ny = ny;
    shape.bands = num_bands;
    shape.num_photons = num_photons;
    shape.prob_sun = sun_choice_probability(prob_sun);
    shape.max_bounces = max_bounces;
    shape.max_depth = max_depth;
    shape.rr_depth = rr_depth;
    shape.decompose = decompose;
    // One unit of margin on each side keeps surfaces that lie exactly on the scene's bounds inside
    // the single layer: a scene from 0 to 20 gives {-1, 21}.
    shape.heights = {t.bounds_min[2] - 1.0f, t.bounds_max[2] + 1.0f};

    result = FluxResult{};
    result.nx = nx;
    result.ny = ny;
    result.bands = num_bands;
    result.execution.backend = kNativeBackendVulkan;
    result.execution.workflow = kNativeWorkflowOpticalFlux;
    result.execution.executor = kFluxExecutor;
    result.execution.native = true;
    record_field_program(result.execution, program.selection);
    FluxRunOutputs out =
        run_forward_photons(*this, t, program.turbid, program.constant, shape, extent, kFluxText, progress);
    result.execution.pipeline_create_jit_seconds = out.pipeline_seconds;
    result.execution.dispatch_seconds = out.dispatch_seconds;
    result.downwelling = std::move(out.downwelling);
    result.upwelling = std::move(out.upwelling);
    // The split tallies are read back in any case but handed over only on request, so without
    // decompose these two vectors stay empty.
    if (decompose) {
        result.downwelling_direct = std::move(out.downwelling_direct);
        result.downwelling_diffuse = std::move(out.downwelling_diffuse);
    }
    result.grid = std::move(out.grid);
    result.leaf = std::move(out.leaf);
    result.terrain = std::move(out.terrain);
    result.escaped = std::move(out.escaped);
    result.incident = std::move(out.incident);
    result.grid_direct = std::move(out.grid_direct);
    result.grid_diffuse = std::move(out.grid_diffuse);
}

// Follows the course of simulate_flux with a layered grid: the caller's heights replace the padded
// scene bounds, the four column tallies are not returned, and the run has no bounce limit.
void VulkanSceneManager::simulate_forward_radiation(OpticalForwardResult& result, int32_t nx, int32_t ny,
                                                    const std::vector<float>& layer_heights, int64_t num_photons,
                                                    int32_t num_bands, bool per_leaf, float prob_sun, int32_t max_depth,
                                                    int32_t rr_depth, int32_t terrain_instance_id, bool decompose,
                                                    ProgressCallback progress) {
    const SceneDescription& scene = *this;
    if (!is_built()) throw std::runtime_error("Vulkan: build the scene before simulating a radiation field");
    // Two heights are the least that bound a layer. This also keeps the layer count below at 1 or
    // more.
    if (nx < 1 || ny < 1 || layer_heights.size() < 2) {
        throw std::invalid_argument("Vulkan radiation-field grid is invalid");
    }
    for (size_t i = 1; i < layer_heights.size(); ++i) {
        // NaN heights fail too: no NaN is greater than the height before.
        if (!(layer_heights[i] > layer_heights[i - 1])) {
            throw std::invalid_argument("Vulkan radiation-field layer heights must be strictly increasing");
        }
    }
    if (num_photons < 1 || num_photons > kMaxFluxPhotons) {
        throw std::invalid_argument("Vulkan radiation-field photon count must be in [1, 2^32-1]");
    }
    if (num_bands < 1 || num_bands != this->num_bands()) {
        throw std::invalid_argument("Vulkan radiation-field band count must match the built scene");
    }
    const int64_t layers = static_cast<int64_t>(layer_heights.size()) - 1;
    check_radiation_field_cell_count(layers, nx, ny, num_bands);
    check_path_depths({max_depth, rr_depth, 0}, kFieldText.depths);
    // The instance count is cast to a signed type so that a negative id, which stands for no
    // terrain, compares as less and passes.
    if (terrain_instance_id >= static_cast<int64_t>(scene.num_instances())) {
        throw std::out_of_range("Vulkan terrain instance id is invalid");
    }
    refresh_primitive_tables();
    const SceneTables t = tables();
    FluxProgram program = choose_flux_program(*this, t);
    const PhotonGridExtent extent = photon_grid_extent(t.repetition, t.sensor);
    // Written as a negation so that a NaN extent fails as well.
    if (!(extent.x > 0.0f && extent.y > 0.0f)) {
        throw std::runtime_error("Vulkan radiation-field scene extent is unknown");
    }
    // The heights, prob_sun and the terrain instance as the other modules check them.
    ForwardGridArguments grid;
    grid.nx = nx;
    grid.ny = ny;
    grid.layer_heights = layer_heights;
    grid.num_bands = num_bands;
    // May repeat num_bands because it was compared with the built scene's count above.
    grid.scene_bands = num_bands;
    grid.prob_sun = prob_sun;
    grid.extent = extent;
    check_forward_grid_arguments(grid);
    check_optional_instance_id("terrain_instance_id", terrain_instance_id, scene.num_instances());
    // The analytic incident power reads the sun's block of the table.
    if (!within(t.emitter.spectral_offset, num_bands, t.spectral_param_count)) {
        throw std::out_of_range("Vulkan radiation-field sun spectrum is invalid");
    }
    // max_bounces is not set and keeps its 0, the value that check_path_depths was given above.
    FluxRunShape shape;
    shape.field = true;
    shape.nx = nx;
    shape.ny = ny;
    shape.bands = num_bands;
    shape.num_photons = num_photons;
    shape.prob_sun = sun_choice_probability(prob_sun);
    shape.max_depth = max_depth;
    shape.rr_depth = rr_depth;
    shape.decompose = decompose;
    shape.terrain_instance_id = terrain_instance_id;
    shape.per_leaf = per_leaf;
    shape.heights = layer_heights;

    result = OpticalForwardResult{};
    result.nx = nx;
    result.ny = ny;
    result.layers = static_cast<int32_t>(layers);
    result.bands = num_bands;
    result.execution.backend = kNativeBackendVulkan;
    result.execution.workflow = kNativeWorkflowOpticalForward;
    result.execution.executor = kForwardExecutor;
    result.execution.native = true;
    record_field_program(result.execution, program.selection);
    FluxRunOutputs out =
        run_forward_photons(*this, t, program.turbid, program.constant, shape, extent, kFieldText, progress);
    // This mode does not time itself.
    result.execution.pipeline_create_jit_seconds = -1.0;
    result.execution.dispatch_seconds = -1.0;
    result.grid = std::move(out.grid);
    // The leaf tallies are decoded either way; without per_leaf they are dropped and the result's
    // vector stays empty.
    if (per_leaf) result.leaf = std::move(out.leaf);
    // A negative id leaves the terrain empty, in line with the escaped power, from which no
    // terrain was then subtracted on the host.
    if (terrain_instance_id >= 0) result.terrain = std::move(out.terrain);
    result.escaped = std::move(out.escaped);
    result.incident = std::move(out.incident);
    result.grid_direct = std::move(out.grid_direct);
    result.grid_diffuse = std::move(out.grid_diffuse);
}

// The returned function captures its arguments by value, so it can be recorded after they have
// gone out of scope.
std::function<void(VkCommandBuffer)> record_forward_flux_dispatch(VkPipeline pipeline, VkPipelineLayout layout,
                                                                  VkDescriptorSet set, uint32_t batch_photons,
                                                                  uint32_t bands) {
    return [=](VkCommandBuffer cmd) {
        vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, pipeline);
        vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, layout, 0, 1, &set, 0, nullptr);
        // Rounds up so that a partly filled group still runs. If the group size were 64, 130
        // photons would take 193 / 64 = 3 groups, or 192 invocations, so the program needs
        // batch_photons to tell the surplus ones apart. The second dimension has one row of groups
        // per band.
        vkCmdDispatch(cmd, (batch_photons + FLUX_WORKGROUP_SIZE - 1) / FLUX_WORKGROUP_SIZE, bands, 1);
        // The tallies must be visible to the next pass, which adds to them, and to the host, which
        // reads the status after each pass and the accumulators at the end. Hence both stages
        // appear as destinations.
        record_memory_barrier(cmd, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, VK_ACCESS_SHADER_WRITE_BIT,
                              VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT | VK_PIPELINE_STAGE_HOST_BIT,
                              VK_ACCESS_SHADER_READ_BIT | VK_ACCESS_HOST_READ_BIT);
    };
}

}  // namespace orvik::vulkan
