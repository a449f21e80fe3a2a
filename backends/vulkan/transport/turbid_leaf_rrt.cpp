// Turbid leaf reverse transfer on Vulkan: checks, the scene's tables packed
// into the mode's kept buffers, one dispatch and the read-back.
#include "backends/vulkan/transport/turbid_leaf_rrt.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <memory>
#include <stdexcept>
#include <utility>

#include "backends/vulkan/runtime/buffer.h"
#include "backends/vulkan/runtime/compute_pipeline.h"
#include "backends/vulkan/runtime/context.h"
#include "backends/vulkan/scene/instance_records.h"
#include "backends/vulkan/scene/material_records.h"
#include "backends/vulkan/scene/scene_manager.h"
#include "backends/vulkan/runtime/shader_files.h"
#include "backends/vulkan/runtime/dispatch_passes.h"
#include "backends/vulkan/shaders/shared/turbid_radiation_records.h"
#include "backends/vulkan/turbid/turbid_radiation.h"
#include "physiology/turbid_radiation_medium_optics.h"
#include "turbid/leaf_area_sample.h"
#include "core/checked_size.h"
#include "core/device/optical_turbid_medium_record.h"
#include "core/energy_balance_arguments.h"
#include "core/field_program.h"
#include "core/field_program_native.h"
#include "core/optical_backward_result.h"
#include "core/requests/path_depths.h"
#include "core/requests/turbid_leaf_rrt.h"
#include "core/runtime/interrupt_poll.h"
#include "core/scene/native_field_scene.h"
#include "core/transport_failure.h"
#include "core/unit_direction.h"

namespace orvik::vulkan {

namespace {

constexpr const char* kLabel = "turbid leaf rrt";
constexpr VkBufferUsageFlags kStorage = VK_BUFFER_USAGE_STORAGE_BUFFER_BIT;
// Fills the emissivity of primitives past the end of the scene's own array.
constexpr float kDefaultEmissivity = 0.98f;

// The buffer slots, as the bindings table numbers them.
enum LeafRrtSlot : size_t {
    kLeafRrtVertices,
    kLeafRrtNormals,
    kLeafRrtTexcoords,
    kLeafRrtTriangles,
    kLeafRrtMeshes,
    kLeafRrtInstances,
    kLeafRrtMaterials,
    kLeafRrtSpectral,
    kLeafRrtPropertyFields,
    kLeafRrtSurfaceClosures,
    kLeafRrtThermalClosures,
    kLeafRrtTextures,
    kLeafRrtTexels,
    kLeafRrtTextureWavelengths,
    kLeafRrtMedia,
    kLeafRrtMediumIndices,
    // From here to kLeafRrtActiveInstances the order must match the run of resident slots that
    // starts at kResidentPositions: the resident run swaps these buffers in by their distance from
    // this slot.
    kLeafRrtSamplePositions,
    kLeafRrtSampleNormals,
    kLeafRrtSampleMedia,
    kLeafRrtSampleInstances,
    kLeafRrtActiveOffsets,
    kLeafRrtActiveMedia,
    kLeafRrtActiveInstances,
    kLeafRrtMediumReflectance,
    kLeafRrtMediumBackReflectance,
    kLeafRrtMediumTransmittance,
    kLeafRrtSun,
    kLeafRrtSky,
    kLeafRrtSkyTable,
    kLeafRrtInstanceRadiance,
    kLeafRrtInstanceEmissivity,
    kLeafRrtTemperatures,
    kLeafRrtEmissivities,
    // The five outputs up to kLeafRrtSunlit mirror the run from kResidentTop in the same way, so a
    // new slot must not go between them.
    kLeafRrtTop,
    kLeafRrtBottom,
    kLeafRrtDirectTop,
    kLeafRrtDirectBottom,
    kLeafRrtSunlit,
    kLeafRrtStatus,
};
// Holds the enum to the size of the kept slot array; it works only while the status stays last.
static_assert(kLeafRrtStatus + 1 == LeafRrtBuffers::slot_count);

// The slot of each storage binding 1 .. 39; 40 is the scene's query counter.
constexpr LeafRrtSlot kBindingSlots[LEAF_RRT_BINDING_COUNT - 2] = {
    kLeafRrtVertices,
    kLeafRrtNormals,
    kLeafRrtTriangles,
    kLeafRrtMeshes,
    kLeafRrtInstances,
    kLeafRrtMaterials,
    kLeafRrtSpectral,
    kLeafRrtMedia,
    kLeafRrtMediumIndices,
    kLeafRrtSamplePositions,
    kLeafRrtSampleNormals,
    kLeafRrtSampleMedia,
    kLeafRrtSampleInstances,
    kLeafRrtActiveOffsets,
    kLeafRrtActiveMedia,
    kLeafRrtActiveInstances,
    kLeafRrtMediumReflectance,
    kLeafRrtMediumBackReflectance,
    kLeafRrtMediumTransmittance,
    kLeafRrtSun,
    kLeafRrtSky,
    kLeafRrtSkyTable,
    kLeafRrtTop,
    kLeafRrtBottom,
    kLeafRrtDirectTop,
    kLeafRrtDirectBottom,
    kLeafRrtSunlit,
    kLeafRrtInstanceRadiance,
    kLeafRrtInstanceEmissivity,
    kLeafRrtTemperatures,
    kLeafRrtEmissivities,
    kLeafRrtTexcoords,
    kLeafRrtPropertyFields,
    kLeafRrtSurfaceClosures,
    kLeafRrtThermalClosures,
    kLeafRrtTextures,
    kLeafRrtTexels,
    kLeafRrtTextureWavelengths,
    kLeafRrtStatus,
};

// Raises the argument error shared by both runs; the prefix is added here, so callers pass only
// the rest of the sentence.
[[noreturn]] void refuse(const char* what) {
    throw std::invalid_argument(std::string("Vulkan turbid leaf RRT ") + what);
}

// Widens packed xyz triples to 16-byte rows with w = 0: {1, 2, 3, 4, 5, 6} becomes (1, 2, 3, 0)
// and (4, 5, 6, 0). The resident positions and normals use the same 16 bytes per sample.
std::vector<glsl::vec4> sample_rows(const std::vector<float>& xyz) {
    std::vector<glsl::vec4> rows(xyz.size() / 3);
    for (size_t i = 0; i < rows.size(); ++i) rows[i] = {xyz[3 * i], xyz[3 * i + 1], xyz[3 * i + 2], 0.0f};
    return rows;
}

// Texel values and texture wavelengths are uploaded only when there are
// some; the slot is still reserved.
void upload_or_reserve(std::unique_ptr<Buffer>& slot, const VulkanContext& context, const std::vector<float>& values) {
    if (values.empty()) {
        // Zero bytes are asked for only to make the buffer exist: the binding loops take a pointer
        // from every slot in kBindingSlots.
        reserve_cached_buffer(slot, context, 0, kStorage);
    } else {
        upload_cached_rows(slot, context, values);
    }
}

// The medium optics, sun, sky and directional sky into their slots, in
// that order.
void upload_leaf_rrt_light(decltype(LeafRrtBuffers::slots)& slots, const VulkanContext& context,
                           const std::array<const std::vector<float>*, 6>& values) {
    // Entry i receives values[i], so both callers must list their six arrays in this order; the
    // types are alike and the compiler would not notice a swap.
    constexpr LeafRrtSlot kLightSlots[6] = {
        kLeafRrtMediumReflectance, kLeafRrtMediumBackReflectance, kLeafRrtMediumTransmittance, kLeafRrtSun, kLeafRrtSky,
        kLeafRrtSkyTable};
    for (size_t i = 0; i < 6; ++i) upload_cached_rows(slots[kLightSlots[i]], context, *values[i]);
}

// The barrier after the dispatch makes the shader's writes visible to the host, which reads the
// outputs once the passes are done.
void record_turbid_leaf_rrt_dispatch(VkCommandBuffer cmd, VkPipeline pipeline, VkPipelineLayout layout,
                                     VkDescriptorSet set, const TurbidLeafRrtPushConstants& push, DispatchGrid grid) {
    record_dispatch(cmd, pipeline, layout, set, &push, sizeof push, grid);
    record_memory_barrier(cmd, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, VK_ACCESS_SHADER_WRITE_BIT,
                          VK_PIPELINE_STAGE_HOST_BIT, VK_ACCESS_HOST_READ_BIT);
}

// The most rays of one pass (lavapipe took 3.7 s for 2^18 rays of depth 8
// in a dense canopy on a loaded machine, 1.1 s for 2^16).
constexpr uint64_t kLeafRrtPassRays = uint64_t{1} << 16;

// Submits the rays of `pairs` (sample, band) pairs in passes of whole
// workgroups sized by time (one pass when there are none), with a look for
// Ctrl-C between them; record(cmd, push, grid) records one pass. A pass
// holds groups of one part of the pairs' rays (shared/turbid_leaf_rrt_
// records.h), so that the parts add to the outputs in their order.
template <class Record>
void dispatch_leaf_rrt_passes(VulkanContext& context, uint64_t pairs, TurbidLeafRrtPushConstants push,
                              const Record& record) {
    const uint64_t rays = push.rays_per_sample;
    // A pair may take several lanes of a workgroup, so a group holds LEAF_RRT_GROUP divided by
    // that many pairs.
    const uint64_t pairs_per_group = LEAF_RRT_GROUP / LEAF_RRT_LANES_PER_PAIR(push.rays_per_sample);
    // Rounded up, so a last partly filled group still runs: 10 pairs at 4 per group need (10 + 3)
    // / 4 = 3 groups.
    const uint64_t groups_per_part = (pairs + pairs_per_group - 1) / pairs_per_group;
    // Rays beyond LEAF_RRT_PART_RAYS go into further parts, each running over all pairs again;
    // with 3 groups per part, two parts make 6 groups.
    const uint64_t parts = (rays + LEAF_RRT_PART_RAYS - 1) / LEAF_RRT_PART_RAYS;
    const uint64_t groups = parts * groups_per_part;
    const uint64_t group_rays = pairs_per_group * std::min<uint64_t>(rays, LEAF_RRT_PART_RAYS);
    // The size handed to the sizer is 65536 rays over the rays of a full group, so 64 rays per
    // group give 1024 groups. It is at least one group, even when a single group holds more rays
    // than that.
    PassSizer sizer = dispatch_pass_sizer(static_cast<int64_t>(std::max<uint64_t>(1, kLeafRrtPassRays / group_rays)));
    // The step is the size of the pass just submitted, so the groups are taken in ascending order
    // without gaps.
    for (uint64_t first_group = 0, pass_groups = 0; first_group == 0 || first_group < groups;
         first_group += pass_groups) {
        if (first_group > 0) poll_interrupt_between_passes();
        // A pass stops at the end of its part. With 3 groups per part and first_group = 4, the
        // part has 3 - 4 % 3 = 2 groups left, so the sizer is offered 2.
        const uint64_t part_left = groups_per_part - first_group % groups_per_part;
        pass_groups = static_cast<uint64_t>(sizer.next_pass(static_cast<int64_t>(part_left)));
        const DispatchGrid grid = dispatch_grid(static_cast<uint32_t>(std::min(pass_groups, groups - first_group)));
        // push is the function's own copy; these two fields change with each pass, which is why
        // both runs build it with groups_x = 0.
        push.first_group = static_cast<uint32_t>(first_group);
        push.groups_x = grid.x;
        context.immediate_submit([&](VkCommandBuffer cmd) {
            // Passes add to the same output buffers, so a pass has to see what the one before it
            // wrote.
            if (first_group > 0) record_compute_to_compute_barrier(cmd);
            record(cmd, push, grid);
        });
    }
}

// The status word, zeroed before a transfer.
void clear_status(std::unique_ptr<Buffer>& slot, const VulkanContext& context) {
    // The buffer is kept between calls, so bits left by an earlier failed transfer would otherwise
    // fail this one.
    const uint32_t zero = 0;
    reserve_cached_buffer(slot, context, sizeof zero, kStorage).upload(&zero, sizeof zero, 0);
}

// The failure bits the rays of a transfer left in the status word.
uint32_t transfer_failures(const Buffer& status) {
    uint32_t word = 0;
    status.download(&word, sizeof word, 0);
    return transport_failure_flags(word);
}

std::vector<float> download_floats(const Buffer& buffer, size_t count) {
    std::vector<float> values(count);
    if (count > 0) buffer.download(values.data(), count * sizeof(float), 0);
    return values;
}

}  // namespace

// Gathers the constants of one transfer from the call and the scene's tables. Counts that the
// tables keep as signed numbers are clamped at 0 first, because a negative one would turn into a
// huge unsigned count.
TurbidLeafRrtPushConstants turbid_leaf_rrt_push(const TurbidLeafRrtDispatch& dispatch, const SceneTables& tables,
                                                uint32_t groups_x) {
    TurbidLeafRrtPushConstants push{};
    push.n_samples = dispatch.n_samples;
    push.n_bands = dispatch.n_bands;
    push.rays_per_sample = dispatch.rays_per_sample;
    push.max_depth = dispatch.max_depth;
    push.n_media = dispatch.n_media;
    push.material_count = static_cast<uint32_t>(std::max(tables.material_count, 0));
    push.sky_table_count = dispatch.sky_table_count;
    // Without a directional table the flag is 0, which tells that case apart from a table of
    // zeros.
    push.sky_table_on = dispatch.sky_table_count > 0 ? 1u : 0u;
    const auto [x, y, z] = normalisable_direction(dispatch.sun_dir, "sun direction");
    // The sun direction goes to the device with unit length: components (3, 0, 4) have length 5
    // and give (0.6, 0, 0.8).
    const float length = std::sqrt(x * x + y * y + z * z);
    push.sun_x = x / length;
    push.sun_y = y / length;
    push.sun_z = z / length;
    push.groups_x = groups_x;
    push.thermal_mode = dispatch.thermal_mode ? 1u : 0u;
    push.seed = dispatch.seed;
    push.num_repetitions = static_cast<uint32_t>(std::max(tables.repetition.num_repetitions, 0));
    push.spectral_count = static_cast<uint32_t>(std::max<int64_t>(tables.spectral_param_count, 0));
    push.scene_x_size = tables.repetition.scene_x_size;
    push.scene_y_size = tables.repetition.scene_y_size;
    // Index 2 is z: the scene box's lowest and highest z become the bottom and top height.
    push.bottom_height = tables.bounds_min[2];
    push.top_height = tables.bounds_max[2];
    return push;
}

// Describes the program of a transfer without running it. The key takes the SHA-256 of the program
// file, so two different program files give different keys even when workflow and profile agree.
ExecutionRecord turbid_leaf_rrt_execution(const VulkanSceneManager& scene) {
    const NativeFieldScene native_scene(scene);
    scene.field_program_state().native_requirements(native_scene.data());
    backend::FieldProgramSelection selection;
    selection.compiler = scene.compiler_field_requirements();
    selection.program = backend::make_native_program_key(
        "vulkan", "turbid", selection.compiler.workflow, selection.compiler.profile, kTurbidLeafRrtFieldCapacity,
        artifact_sha256(program_path(scene.trace_shader(), kTurbidLeafRrtProgramFile)));
    selection.compiler.check_covered_by(selection.program);
    selection.selected = true;
    return native_execution_record(kNativeBackendVulkan, kNativeWorkflowRadiationFieldProcess, kTurbidLeafRrtExecutor,
                                   &selection);
}

void VulkanSceneManager::ensure_turbid_leaf_rrt_pipeline() {
    // ensure_slot_family is given only the first slot, so the set layout, the pipeline layout and
    // the pipeline must sit in consecutive slots.
    static_assert(kLeafRrtPipelineLayoutSlot == kLeafRrtSetLayoutSlot + 1 &&
                  kLeafRrtPipelineSlot == kLeafRrtSetLayoutSlot + 2);
    // count_ray_queries forgets the pipeline when the choice of program changes, so the next run
    // comes back here and takes the other file.
    ensure_slot_family(kLeafRrtSetLayoutSlot, kLabel, LEAF_RRT_BINDING_COUNT, true, sizeof(TurbidLeafRrtPushConstants),
                       count_ray_queries_ ? kTurbidLeafRrtCountingProgramFile : kTurbidLeafRrtProgramFile);
}

// Switches query counting and restarts the count. A change drops the pipelines, since the program
// file is chosen when a pipeline is made; a call with the same value only zeroes the counter.
void VulkanSceneManager::count_ray_queries(bool on) {
    if (on != count_ray_queries_) {
        // The families take the other programs' pipelines on their next run.
        pipeline_handles_.forget_pipeline(kLeafRrtPipelineSlot);
        for (VkPipeline& pipeline : energy_balance_.family.pipelines) pipeline = VK_NULL_HANDLE;
        count_ray_queries_ = on;
    }
    const uint32_t zero[2] = {0u, 0u};
    ray_query_counter().upload(zero, sizeof zero, 0);
}

uint64_t VulkanSceneManager::counted_ray_queries() {
    uint32_t words[2] = {0u, 0u};
    ray_query_counter().download(words, sizeof words, 0);
    // The device keeps the count as two 32-bit words, low word first: {5, 1} reads as 1 x 2^32 + 5
    // = 4294967301.
    return uint64_t{words[1]} << 32 | words[0];
}

// Reserved on use, so the last storage binding has a buffer whether counting is on or not.
Buffer& VulkanSceneManager::ray_query_counter() {
    return reserve_cached_buffer(ray_query_counter_, *context_, 2 * sizeof(uint32_t), kStorage);
}

// Packs geometry, materials, textures, media and primitive state into the kept slots. Both runs
// call it after their own argument checks and before they touch leaf_rrt_buffers_, which it
// creates on first use. The caller must have checked that the scene has a wavelength for each of
// the n_bands.
void VulkanSceneManager::upload_leaf_rrt_scene_tables(int32_t n_bands, bool scene_primitive_state) {
    // Comes before tables(), so that the pointers and counts in st describe the refreshed state.
    refresh_primitive_tables();
    const SceneTables st = tables();
    const auto instances = static_cast<size_t>(std::max(num_instances(), 0));
    const SceneMaterials& material_tables = std::as_const(*this).materials();
    auto [fields, closures] =
        pack_property_and_surface_records(material_tables.property_fields(), material_tables.surface_closures());
    // An empty table gets one default record, so its buffer has a row to bind.
    if (fields.empty()) fields.push_back({});
    if (closures.empty()) closures.push_back({});
    std::vector<DeviceThermalClosure> thermal = pack_thermal_closure_records(material_tables.thermal_closures());
    if (thermal.empty()) thermal.push_back({});
    std::vector<DeviceTextureRecord> texture_records = pack_texture_records(material_tables.textures());
    std::vector<float> spectral = copy_of(st.spectral_params, st.spectral_param_count);
    // The band wavelengths follow the spectral parameters in one buffer, and push.spectral_count
    // gives their start: with 200 parameters and 4 bands they lie at indices 200 to 203.
    spectral.insert(spectral.end(), st.compiled.band_wavelengths_nm, st.compiled.band_wavelengths_nm + n_bands);

    OpticalGeometryRecords geometry =
        pack_optical_geometry(std::span<const MeshTable>(st.meshes, static_cast<size_t>(std::max(st.mesh_count, 0))),
                              std::span<const InstanceRecord>(st.instances, instances));
    std::vector<LeafRrtInstanceRecord> instance_records(geometry.instances.size());
    for (size_t i = 0; i < instance_records.size(); ++i) {
        const OpticalInstanceRecord& r = geometry.instances[i];
        // Keeps only the three normal rows, the mesh and the instance's primitive offset from the
        // larger optical record; the last two words stay zero.
        instance_records[i] = LeafRrtInstanceRecord{{r.normal_rows[0], r.normal_rows[1], r.normal_rows[2]},
                                                    r.mesh_id,
                                                    static_cast<uint32_t>(geometry.instance_primitive_offsets[i]),
                                                    {0u, 0u}};
    }
    std::vector<BackwardOpticalMaterialRecord> material_records;
    for (int32_t m = 0; m < st.material_count; ++m)
        material_records.push_back(pack_backward_optical_material(st.materials[m]));
    std::vector<OpticalTurbidMediumRecord> media = copy_of(st.media, st.medium_count);
    OpticalTurbidMediumRecord no_medium{};
    // The single row uploaded when the scene has no media; its offset of -1 is no valid index.
    no_medium.homogeneous_spectral_offset = -1;
    std::vector<int32_t> material_media = copy_of(st.material_medium_ids, st.material_medium_id_count);

    // The scene check refuses what the callers' checks do not cover.
    check_settings();
    // Kept across calls, so later transfers reuse the buffers.
    if (!leaf_rrt_buffers_) leaf_rrt_buffers_ = std::make_unique<LeafRrtBuffers>();
    auto& slots = leaf_rrt_buffers_->slots;
    const VulkanContext& context = *context_;
    upload_cached_rows(slots[kLeafRrtVertices], context, geometry.positions, glsl::vec4{0, 0, 0, 1});
    upload_cached_rows(slots[kLeafRrtNormals], context, geometry.normals);
    upload_cached_rows(slots[kLeafRrtTexcoords], context, geometry.texcoords);
    upload_cached_rows(slots[kLeafRrtTriangles], context, geometry.triangles);
    upload_cached_rows(slots[kLeafRrtMeshes], context, geometry.meshes);
    upload_cached_rows(slots[kLeafRrtInstances], context, instance_records);
    upload_cached_rows(slots[kLeafRrtMaterials], context, material_records);
    upload_cached_rows(slots[kLeafRrtSpectral], context, spectral);
    upload_cached_rows(slots[kLeafRrtPropertyFields], context, fields);
    upload_cached_rows(slots[kLeafRrtSurfaceClosures], context, closures);
    upload_cached_rows(slots[kLeafRrtThermalClosures], context, thermal);
    upload_cached_rows(slots[kLeafRrtTextures], context, texture_records);
    upload_or_reserve(slots[kLeafRrtTexels], context, copy_texture_texels(material_tables.textures()));
    upload_or_reserve(slots[kLeafRrtTextureWavelengths], context,
                      copy_of(st.compiled.textures.wavelengths, st.compiled.textures.wavelength_count));
    upload_cached_rows(slots[kLeafRrtMedia], context, media, no_medium);
    upload_cached_rows(slots[kLeafRrtMediumIndices], context, material_media, -1);

    // At least one row, so that a scene without primitives still gives both slots a buffer.
    const auto primitives = static_cast<size_t>(std::max(n_primitives(), 1));
    if (scene_primitive_state) {
        std::vector<float> temperatures = copy_of(st.primitive_temperatures, st.primitive_temperature_count);
        // resize cuts or fills to exactly one value per primitive: with 5 primitives and 3 stored
        // values, the last two get temperature 0 and, below, emissivity 0.98.
        temperatures.resize(primitives, 0.0f);
        std::vector<float> emissivities = copy_of(st.primitive_emissivities, st.primitive_emissivity_count);
        emissivities.resize(primitives, kDefaultEmissivity);
        upload_cached_rows(slots[kLeafRrtTemperatures], context, temperatures);
        upload_cached_rows(slots[kLeafRrtEmissivities], context, emissivities);
    } else {
        // The caller binds its own device buffers in place of these two slots, so nothing is
        // uploaded; the reservation only keeps the slots from being null.
        reserve_cached_buffer(slots[kLeafRrtTemperatures], context, primitives * sizeof(float), kStorage);
        reserve_cached_buffer(slots[kLeafRrtEmissivities], context, primitives * sizeof(float), kStorage);
    }
}

// The run with host arrays in and host vectors out. It checks the arguments, uploads scene and
// samples, dispatches all passes and reads five arrays back: four with one value per band and
// sample, the sunlit probability with one per sample. Refused arguments raise
// std::invalid_argument, an unbuilt scene std::runtime_error, and failed rays come back as
// native_error_flags.
TurbidLeafRrtResult VulkanSceneManager::run_turbid_leaf_rrt_gpu(
    const std::vector<float>& positions, const std::vector<float>& normals, const std::vector<int32_t>& medium_ids,
    const std::vector<int32_t>& instance_ids, const std::vector<int32_t>& active_medium_offsets,
    const std::vector<int32_t>& active_medium_ids, const std::vector<int32_t>& active_instance_ids, int32_t n_bands,
    int32_t rays_per_sample, int32_t max_depth, const std::vector<float>& sun_irradiance,
    const std::vector<float>& sky_diffuse_radiance, const std::vector<float>& sky_directional_table,
    const std::vector<float>& medium_reflectance, const std::vector<float>& medium_back_reflectance,
    const std::vector<float>& medium_transmittance, bool thermal_mode, const std::vector<float>& instance_lw_radiance,
    const std::vector<float>& instance_emissivity, float sun_dir_x, float sun_dir_y, float sun_dir_z) {
    // 1. Checks, in order; no samples return at once.
    if (!is_built() || top_level() == VK_NULL_HANDLE) {
        throw std::runtime_error("Vulkan: build the scene before turbid leaf reverse transport");
    }
    if (n_bands < 1 || n_bands > LEAF_RRT_MAX_BANDS) refuse("supports 1 to 128 bands");
    if (rays_per_sample < 1) refuse("rays_per_sample must be positive");
    if (!reverse_transfer_depth_valid(max_depth)) refuse("max_depth must not be negative");
    // medium_ids sets the sample count; the other per-sample arrays are measured against it.
    const size_t n = medium_ids.size();
    if (positions.size() != 3 * n || normals.size() != 3 * n || instance_ids.size() != n) {
        refuse("sample arrays have inconsistent shapes");
    }
    const auto bands = static_cast<size_t>(n_bands);
    const size_t per_band = bands * n;
    TurbidLeafRrtResult result;
    // These zeros are the answer for an empty or failed transfer, and result.top is also what
    // clears the device outputs before the dispatch.
    result.top.assign(per_band, 0.0f);
    result.bottom.assign(per_band, 0.0f);
    result.direct_top.assign(per_band, 0.0f);
    result.direct_bottom.assign(per_band, 0.0f);
    result.sunlit_probability.assign(n, 0.0f);
    if (n == 0) return result;
    // Checked only after the early return, so a call without samples may leave the offsets empty.
    // n + 1 entries give each sample, the last one included, both a start and an end in the active
    // lists.
    if (active_medium_offsets.size() != n + 1) refuse("active_offsets must have [n_samples + 1]");
    if (active_medium_ids.size() != active_instance_ids.size()) {
        refuse("active medium/instance id arrays must match");
    }
    const SceneTables t = tables();
    const size_t scene_media = static_cast<size_t>(std::max(t.medium_count, 0));
    // The program reads the scene's media table with the optics' medium
    // count: a count other than the scene's would read past the table.
    if (medium_reflectance.size() % bands != 0 || medium_back_reflectance.size() != medium_reflectance.size() ||
        medium_transmittance.size() != medium_reflectance.size() || medium_reflectance.size() / bands != scene_media) {
        refuse("medium optics must be [n_media * n_bands]");
    }
    if (sun_irradiance.size() != bands || sky_diffuse_radiance.size() != bands) {
        refuse("sun/sky arrays must match n_bands");
    }
    const auto instances = static_cast<size_t>(std::max(num_instances(), 0));
    if (!instance_lw_radiance.empty() && instance_lw_radiance.size() != instances) {
        refuse("instance_lw_radiance must have [num_instances]");
    }
    if (!instance_emissivity.empty() && instance_emissivity.size() != instances) {
        refuse("instance_emissivity must have [num_instances]");
    }
    // 16 x 32 = 512 directions per band, so 4 bands need 2048 values; an empty table means no
    // directional sky.
    if (!sky_directional_table.empty() && sky_directional_table.size() != bands * 512) {
        refuse("directional sky must have n_bands * 16 * 32");
    }
    // The index values decide what the program reads: each must name an
    // entry of the arrays and tables it indexes.
    {
        // A view of the call's arrays in the form the shared index check takes; it holds raw
        // pointers and lives only for this block.
        TurbidLeafRrtRequest indices;
        indices.n = static_cast<int32_t>(n);
        indices.n_active = static_cast<int32_t>(active_medium_ids.size());
        indices.medium_ids = medium_ids.data();
        indices.instance_ids = instance_ids.data();
        indices.active_medium_offsets = active_medium_offsets.data();
        indices.active_medium_ids = active_medium_ids.data();
        indices.active_instance_ids = active_instance_ids.data();
        try {
            check_turbid_leaf_rrt_indices(indices, static_cast<int64_t>(scene_media), static_cast<int64_t>(instances));
        } catch (const std::runtime_error& e) {
            // The shared check raises std::runtime_error; it is turned into std::invalid_argument
            // with the prefix, so that a bad index looks like the other argument errors of this
            // run.
            throw std::invalid_argument(std::string("Vulkan turbid leaf RRT ") + e.what());
        }
    }
    const float sun_dir[3] = {sun_dir_x, sun_dir_y, sun_dir_z};
    // Tested here because turbid_leaf_rrt_push later divides by the length.
    if (!is_normalisable(sun_dir)) refuse("sun direction must be non-zero");
    check_leaf_transfer_values({positions, normals, sun_irradiance, sky_diffuse_radiance, sky_directional_table,
                                medium_reflectance, medium_back_reflectance, medium_transmittance, instance_lw_radiance,
                                instance_emissivity, thermal_mode, sun_dir});
    // Thermal transfers are let through without spectral parameters, and so is a scene without
    // materials.
    if (!thermal_mode && t.spectral_param_count == 0 && t.material_count > 0) {
        refuse(kLeafTransferNeedsSpectralParameters);
    }
    // upload_leaf_rrt_scene_tables copies n_bands wavelengths by pointer, so with fewer it would
    // read past their end.
    if (t.compiled.band_wavelength_count < n_bands) refuse("requires one wavelength per band");
    // Formed in 64 bits, so the indexing check sees the whole product: 1000 samples, 4 bands and
    // 64 rays are 256000 rays.
    const uint64_t work = uint64_t{n} * bands * static_cast<uint64_t>(rays_per_sample);
    check_native_device_indexing(work, "Vulkan turbid leaf RRT ray count");

    // 2.-8. The scene's tables, then the call's arrays. An empty instance
    // array arrives as one NaN, which the program reads as "none given" (a
    // zero would be an emissivity of 0 for instance 0).
    upload_leaf_rrt_scene_tables(n_bands, true);
    // Taken only now, because the upload above creates leaf_rrt_buffers_ on the first call.
    auto& slots = leaf_rrt_buffers_->slots;
    const VulkanContext& context = *context_;
    const float none = std::numeric_limits<float>::quiet_NaN();
    // Read again rather than reusing t, since the upload refreshes the primitive tables.
    const SceneTables st = tables();
    upload_cached_rows(slots[kLeafRrtSamplePositions], context, sample_rows(positions));
    // An empty answer from unit_directions means that the given normals are used as they are.
    const std::vector<float> unit_normals = unit_directions(normals, "normals");
    upload_cached_rows(slots[kLeafRrtSampleNormals], context,
                       sample_rows(unit_normals.empty() ? normals : unit_normals));
    upload_cached_rows(slots[kLeafRrtSampleMedia], context, medium_ids);
    upload_cached_rows(slots[kLeafRrtSampleInstances], context, instance_ids);
    upload_cached_rows(slots[kLeafRrtActiveOffsets], context, active_medium_offsets);
    upload_cached_rows(slots[kLeafRrtActiveMedia], context, active_medium_ids);
    upload_cached_rows(slots[kLeafRrtActiveInstances], context, active_instance_ids);
    upload_leaf_rrt_light(slots, context,
                          {&medium_reflectance, &medium_back_reflectance, &medium_transmittance, &sun_irradiance,
                           &sky_diffuse_radiance, &sky_directional_table});
    upload_cached_rows(slots[kLeafRrtInstanceRadiance], context, instance_lw_radiance, none);
    upload_cached_rows(slots[kLeafRrtInstanceEmissivity], context, instance_emissivity, none);
    // All four are cleared with result.top, which still holds per_band zeros; the passes add to
    // these buffers, so sums of an earlier call must go.
    for (size_t slot : {kLeafRrtTop, kLeafRrtBottom, kLeafRrtDirectTop, kLeafRrtDirectBottom})
        upload_cached_rows(slots[slot], context, result.top);
    upload_cached_rows(slots[kLeafRrtSunlit], context, result.sunlit_probability);
    clear_status(slots[kLeafRrtStatus], context);

    // 10.-11. Pipeline and the call's descriptor set.
    if (pipeline_handles_.empty(kLeafRrtPipelineSlot)) ensure_turbid_leaf_rrt_pipeline();
    PipelineFamily family;
    family.set_layout = pipeline_handles_.set_layout(kLeafRrtSetLayoutSlot);
    family.pipeline_layout = pipeline_handles_.pipeline_layout(kLeafRrtPipelineLayoutSlot);
    // One binding is the acceleration structure at 0; the other LEAF_RRT_BINDING_COUNT - 1 are
    // storage buffers.
    CallDescriptorSet set(context, family, LEAF_RRT_BINDING_COUNT - 1, true);
    set.write_acceleration_structure(top_level());
    std::vector<StorageBinding> bindings;
    // The position in kBindingSlots decides the binding: entry 0 goes to binding 1, and the query
    // counter, pushed last, to binding 40.
    for (LeafRrtSlot slot : kBindingSlots) bindings.push_back(StorageBinding{slots[slot].get()});
    bindings.push_back(StorageBinding{&ray_query_counter()});
    set.write_storage_buffers(1, bindings);

    // 12.-13. Grid and dispatch.
    TurbidLeafRrtDispatch dispatch;
    dispatch.n_samples = static_cast<uint32_t>(n);
    dispatch.n_bands = static_cast<uint32_t>(n_bands);
    dispatch.rays_per_sample = static_cast<uint32_t>(rays_per_sample);
    dispatch.max_depth = static_cast<uint32_t>(max_depth);
    dispatch.n_media = static_cast<uint32_t>(medium_reflectance.size() / bands);
    dispatch.sky_table_count = static_cast<uint32_t>(sky_directional_table.size());
    dispatch.sun_dir[0] = sun_dir_x;
    dispatch.sun_dir[1] = sun_dir_y;
    dispatch.sun_dir[2] = sun_dir_z;
    dispatch.thermal_mode = thermal_mode;
    const TurbidLeafRrtPushConstants push = turbid_leaf_rrt_push(dispatch, st, 0);
    const VkPipeline pipeline = pipeline_handles_.pipeline(kLeafRrtPipelineSlot);
    const VkPipelineLayout layout = family.pipeline_layout;
    const VkDescriptorSet descriptor_set = set.set;
    // The pairs are samples times bands; the split of the rays happens inside. The lambda holds
    // only handles, so set must stay alive until the last pass has run.
    dispatch_leaf_rrt_passes(*context_, uint64_t{n} * bands, push,
                             [&](VkCommandBuffer cmd, const TurbidLeafRrtPushConstants& pass, DispatchGrid grid) {
                                 record_turbid_leaf_rrt_dispatch(cmd, pipeline, layout, descriptor_set, pass, grid);
                             });
    // A failed walk leaves zeros, as on the CPU: the caller raises.
    result.native_error_flags = transfer_failures(*slots[kLeafRrtStatus]);
    // The vectors still hold their zeros here, so partial sums do not reach the caller.
    if (result.native_error_flags != 0) return result;

    // 14. Read-back, unscaled.
    result.top = download_floats(*slots[kLeafRrtTop], per_band);
    result.bottom = download_floats(*slots[kLeafRrtBottom], per_band);
    result.direct_top = download_floats(*slots[kLeafRrtDirectTop], per_band);
    result.direct_bottom = download_floats(*slots[kLeafRrtDirectBottom], per_band);
    result.sunlit_probability = download_floats(*slots[kLeafRrtSunlit], n);
    return result;
}

// Created on the first request and then kept, so its buffers carry over between calls.
TurbidResidentBuffers& VulkanSceneManager::turbid_resident_buffers() {
    if (!turbid_resident_buffers_) turbid_resident_buffers_ = std::make_unique<TurbidResidentBuffers>();
    return *turbid_resident_buffers_;
}

// The run that leaves its samples and results on the device. An unpack pass turns the sample
// records, grouped by owner, into the per-sample arrays that the transport program reads; the
// transport then adds into output slots of resident. The returned pointers borrow those slots and
// own nothing. Failed rays throw here instead of setting flags.
LeafRrtDeviceOutputs VulkanSceneManager::run_turbid_leaf_rrt_device(TurbidResidentBuffers& resident,
                                                                    const ResidentLeafRrtCall& call) {
    // 1. Checks, in order, before any device work.
    if (!is_built() || top_level() == VK_NULL_HANDLE) {
        throw std::runtime_error("Vulkan: build the scene before turbid leaf reverse transport");
    }
    const int32_t n_bands = call.n_bands;
    if (n_bands < 1 || n_bands > LEAF_RRT_MAX_BANDS) refuse("supports 1 to 128 bands");
    if (call.rays_per_sample < 1) refuse("rays_per_sample must be positive");
    if (!reverse_transfer_depth_valid(call.max_depth)) refuse("max_depth must not be negative");
    const uint32_t n = call.n_samples;
    const uint32_t owners = call.n_owners;
    // Unlike the host run, which answers an empty call with empty vectors, this one refuses it.
    if (n == 0 || owners == 0) refuse("requires samples and owners");
    const auto bands = static_cast<size_t>(n_bands);
    if (call.sun_irradiance.size() != bands || call.sky_diffuse_radiance.size() != bands) {
        refuse("sun/sky arrays must match n_bands");
    }
    const turbid::TurbidRadiationMediumOptics& optics = *call.optics;
    const SceneTables t = tables();
    const size_t scene_media = static_cast<size_t>(std::max(t.medium_count, 0));
    // The program reads the scene's media table with the optics' medium
    // count: a count other than the scene's would read past the table.
    if (optics.reflectance.size() % bands != 0 || optics.back_reflectance.size() != optics.reflectance.size() ||
        optics.transmittance.size() != optics.reflectance.size() || optics.reflectance.size() / bands != scene_media) {
        refuse("medium optics must be [n_media * n_bands]");
    }
    if (!call.sky_directional_table.empty() && call.sky_directional_table.size() != bands * 512) {
        refuse("directional sky must have n_bands * 16 * 32");
    }
    if (!is_normalisable(call.sun_dir)) refuse("sun direction must be non-zero");
    if (t.compiled.band_wavelength_count < n_bands) {
        throw std::invalid_argument("Vulkan resident turbid leaf RRT requires one wavelength per band");
    }
    // One invocation per (sample, band, ray): the product of three 32-bit
    // counts, formed in 64 bits.
    const uint64_t work = uint64_t{n} * bands * static_cast<uint64_t>(call.rays_per_sample);
    check_native_device_indexing(work, "Vulkan turbid leaf RRT ray count");
    // The unpack pass finds a sample's owner and its place in the expanded
    // lists from the resident offsets: they must rise from 0 to n_samples and
    // give the record's pair count, or the device would write past slots 5
    // and 6.
    const size_t n_owner_rows = size_t{owners} + 1;
    if (optics.owner_transport_media.size() != owners || optics.owner_transport_instances.size() != owners ||
        optics.active_offsets.size() != n_owner_rows ||
        optics.active_transport_instances.size() != optics.active_transport_media.size()) {
        refuse("owner tables must have one entry per owner");
    }
    // The sizes are in bytes: one TurbidLeafAreaSample per sample and one 64-bit offset per owner
    // plus one. Larger buffers are accepted.
    if (call.samples == nullptr || call.owner_offsets == nullptr ||
        call.samples->size < VkDeviceSize{n} * sizeof(turbid::TurbidLeafAreaSample) ||
        call.owner_offsets->size < VkDeviceSize{n_owner_rows} * sizeof(uint64_t)) {
        refuse("resident sample buffers are too small");
    }
    std::vector<uint64_t> sample_offsets(n_owner_rows);
    // The offsets live on the device, so checking them costs one read-back.
    call.owner_offsets->download(sample_offsets.data(), n_owner_rows * sizeof(uint64_t), 0);
    uint64_t pairs = 0;
    bool offsets_ok = sample_offsets.front() == 0 && sample_offsets.back() == n;
    for (size_t k = 0; offsets_ok && k < owners; ++k) {
        // Both offset lists are tested before the subtraction below, because a falling pair would
        // wrap to a huge unsigned product.
        offsets_ok = sample_offsets[k] <= sample_offsets[k + 1] && optics.active_offsets[k] >= 0 &&
                     optics.active_offsets[k] <= optics.active_offsets[k + 1];
        if (offsets_ok) {
            // Each sample of an owner gets its own copy of that owner's active list. Two owners
            // with 10 and 5 samples and with 2 and 3 active entries give 10 x 2 + 5 x 3 = 35
            // pairs, which must equal expanded_count.
            pairs += (sample_offsets[k + 1] - sample_offsets[k]) *
                     static_cast<uint64_t>(optics.active_offsets[k + 1] - optics.active_offsets[k]);
        }
    }
    // The last active offset has to end exactly at the length of the active list. expanded_count
    // sizes the expanded lists further down, so a differing pair count is refused before they are
    // made.
    if (!offsets_ok || static_cast<size_t>(optics.active_offsets.back()) != optics.active_transport_media.size() ||
        pairs != optics.expanded_count) {
        refuse("owner offsets must rise from 0 to n_samples");
    }
    const auto instances = static_cast<size_t>(std::max(num_instances(), 0));
    for (uint32_t k = 0; k < owners; ++k) {
        const int32_t instance = optics.owner_transport_instances[k];
        if (instance < 0 || static_cast<size_t>(instance) >= instances) {
            throw std::invalid_argument("Vulkan Turbid radiation owner instance is not resident");
        }
        // Follows instance to material to medium in the current scene and compares the end with
        // the medium stored in the optics; a material mapping changed since the optics were made
        // shows up here.
        const int32_t material = t.instances[instance].material_id;
        if (material < 0 || material >= t.material_medium_id_count ||
            t.material_medium_ids[material] != optics.owner_transport_media[k]) {
            throw std::invalid_argument(
                "Vulkan Turbid radiation owner material-to-medium mapping is stale or inconsistent");
        }
    }
    // The active lists name media and instances the program indexes.
    {
        TurbidLeafRrtRequest indices;
        // Owners take the place of samples in the shared check, since the per-sample lists are
        // only expanded on the device and repeat the owners' entries.
        indices.n = static_cast<int32_t>(owners);
        indices.n_active = static_cast<int32_t>(optics.active_transport_media.size());
        indices.medium_ids = optics.owner_transport_media.data();
        indices.instance_ids = optics.owner_transport_instances.data();
        indices.active_medium_offsets = optics.active_offsets.data();
        indices.active_medium_ids = optics.active_transport_media.data();
        indices.active_instance_ids = optics.active_transport_instances.data();
        try {
            check_turbid_leaf_rrt_indices(indices, static_cast<int64_t>(scene_media), static_cast<int64_t>(instances));
        } catch (const std::runtime_error& e) {
            throw std::invalid_argument(std::string("Vulkan turbid leaf RRT ") + e.what());
        }
    }
    // One float per instance and at least one, as a Vulkan buffer cannot have size 0.
    const VkDeviceSize instance_bytes = VkDeviceSize{std::max<size_t>(instances, 1)} * sizeof(float);
    // Both buffers are needed; with only one of them a thermal run falls back on the host arrays.
    const bool device_longwave =
        call.device_instance_lw_radiance != nullptr && call.device_instance_emissivity != nullptr;
    if (call.thermal_mode && device_longwave &&
        (call.device_instance_lw_radiance->size < instance_bytes ||
         call.device_instance_emissivity->size < instance_bytes)) {
        throw std::invalid_argument("Vulkan resident instance longwave buffers are too small");
    }
    // Usable only when both arrays have one value per instance. Device buffers win when both kinds
    // are given.
    const bool host_longwave = call.instance_lw_radiance != nullptr && call.instance_emissivity != nullptr &&
                               call.instance_lw_radiance->size() == instances &&
                               call.instance_emissivity->size() == instances;
    if (call.thermal_mode && !device_longwave && !host_longwave) {
        throw std::invalid_argument(
            "Vulkan thermal turbid leaf RRT requires per-instance longwave source and emissivity");
    }
    // Positions and normals are passed empty, because they sit in the device sample records and
    // are not read back; the host longwave arrays go in only when usable.
    check_leaf_transfer_values({{},
                                {},
                                call.sun_irradiance,
                                call.sky_diffuse_radiance,
                                call.sky_directional_table,
                                optics.reflectance,
                                optics.back_reflectance,
                                optics.transmittance,
                                host_longwave ? *call.instance_lw_radiance : std::vector<float>{},
                                host_longwave ? *call.instance_emissivity : std::vector<float>{},
                                call.thermal_mode,
                                call.sun_dir});

    // 2.-8. Scene tables, light, longwave, per-sample and owner slots.
    const bool device_primitives =
        call.device_primitive_temperatures != nullptr && call.device_primitive_emissivities != nullptr;
    // With both device buffers the scene's primitive state is not uploaded; with just one it is,
    // and the one given replaces its slot at binding time.
    upload_leaf_rrt_scene_tables(n_bands, !device_primitives);
    auto& slots = leaf_rrt_buffers_->slots;
    const VulkanContext& context = *context_;
    upload_leaf_rrt_light(slots, context,
                          {&optics.reflectance, &optics.back_reflectance, &optics.transmittance, &call.sun_irradiance,
                           &call.sky_diffuse_radiance, &call.sky_directional_table});
    // Thermal mode uploads the host longwave arrays. With device longwave the slots only get room,
    // as the call's buffers are bound instead; outside thermal mode a single 0 is written to each.
    if (call.thermal_mode && !device_longwave) {
        upload_cached_rows(slots[kLeafRrtInstanceRadiance], context, *call.instance_lw_radiance, 0.0f);
        upload_cached_rows(slots[kLeafRrtInstanceEmissivity], context, *call.instance_emissivity, 0.0f);
    } else {
        reserve_cached_buffer(slots[kLeafRrtInstanceRadiance], context, instance_bytes, kStorage);
        reserve_cached_buffer(slots[kLeafRrtInstanceEmissivity], context, instance_bytes, kStorage);
        if (!call.thermal_mode) {
            const std::vector<float> zero{0.0f};
            upload_cached_rows(slots[kLeafRrtInstanceRadiance], context, zero);
            upload_cached_rows(slots[kLeafRrtInstanceEmissivity], context, zero);
        }
    }
    clear_status(slots[kLeafRrtStatus], context);
    auto& r = resident.slots;
    const VkDeviceSize samples64 = n;
    // A call without active entries still gets one row, so the expanded lists have a buffer to
    // bind.
    const VkDeviceSize pair_rows = std::max<VkDeviceSize>(optics.expanded_count, 1);
    const VkDeviceSize band_rows = samples64 * bands;
    const VkDeviceSize entries = std::max<VkDeviceSize>(optics.active_transport_media.size(), 1);
    // The slots outlive the call and may be larger than it needs, so the fill and upload sizes
    // below come from the call's counts and not from the buffers.
    ensure_buffer_capacity(r[kResidentPositions], context, samples64 * 16);
    ensure_buffer_capacity(r[kResidentNormals], context, samples64 * 16);
    ensure_buffer_capacity(r[kResidentSampleMedia], context, samples64 * 4);
    ensure_buffer_capacity(r[kResidentSampleInstances], context, samples64 * 4);
    ensure_buffer_capacity(r[kResidentActiveOffsets], context, (samples64 + 1) * 4);
    ensure_buffer_capacity(r[kResidentActiveMedia], context, pair_rows * 4);
    ensure_buffer_capacity(r[kResidentActiveInstances], context, pair_rows * 4);
    for (size_t slot : {kResidentOwnerMedia, kResidentOwnerInstances}) {
        ensure_buffer_capacity(r[slot], context, VkDeviceSize{owners} * 4);
    }
    ensure_buffer_capacity(r[kResidentOwnerActiveOffsets], context, VkDeviceSize{n_owner_rows} * 4);
    ensure_buffer_capacity(r[kResidentOwnerActiveMedia], context, entries * 4);
    ensure_buffer_capacity(r[kResidentOwnerActiveInstances], context, entries * 4);
    // Only room is made here. The transport reads its optics from the medium slots that
    // upload_leaf_rrt_light filled.
    for (size_t slot : {kResidentOwnerReflectance, kResidentOwnerBackReflectance, kResidentOwnerTransmittance}) {
        ensure_buffer_capacity(r[slot], context, VkDeviceSize{owners} * bands * 4);
    }
    ensure_buffer_capacity(r[kResidentWavelengths], context, VkDeviceSize{bands} * 4);
    for (size_t slot : {kResidentTop, kResidentBottom, kResidentDirectTop, kResidentDirectBottom}) {
        ensure_buffer_capacity(r[slot], context, band_rows * 4);
    }
    ensure_buffer_capacity(r[kResidentSunlit], context, samples64 * 4);
    r[kResidentOwnerMedia]->upload(optics.owner_transport_media.data(), VkDeviceSize{owners} * 4, 0);
    r[kResidentOwnerInstances]->upload(optics.owner_transport_instances.data(), VkDeviceSize{owners} * 4, 0);
    r[kResidentOwnerActiveOffsets]->upload(optics.active_offsets.data(), VkDeviceSize{n_owner_rows} * 4, 0);
    // An empty list has nothing to copy; its one reserved row is left as it is.
    if (!optics.active_transport_media.empty()) {
        const VkDeviceSize bytes = optics.active_transport_media.size() * 4;
        r[kResidentOwnerActiveMedia]->upload(optics.active_transport_media.data(), bytes, 0);
        r[kResidentOwnerActiveInstances]->upload(optics.active_transport_instances.data(), bytes, 0);
    }

    // 9. Clear the outputs.
    const LeafRrtDeviceOutputs outputs{r[kResidentTop].get(), r[kResidentBottom].get(), r[kResidentDirectTop].get(),
                                       r[kResidentDirectBottom].get(), r[kResidentSunlit].get()};
    // Zeroes the outputs on the device, because the passes add to them. Only the call's own rows
    // are filled. The barrier makes later shader reads and writes wait for the fill.
    context_->immediate_submit([&](VkCommandBuffer cmd) {
        for (Buffer* b : {outputs.top, outputs.bottom, outputs.direct_top, outputs.direct_bottom}) {
            vkCmdFillBuffer(cmd, b->buffer, 0, band_rows * 4, 0u);
        }
        vkCmdFillBuffer(cmd, outputs.sunlit_probability->buffer, 0, samples64 * 4, 0u);
        record_memory_barrier(cmd, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_ACCESS_TRANSFER_WRITE_BIT,
                              VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT,
                              VK_ACCESS_SHADER_READ_BIT | VK_ACCESS_SHADER_WRITE_BIT);
    });

    // 10.-12. Both pipelines; the unpack pass.
    if (pipeline_handles_.empty(kLeafRrtPipelineSlot)) ensure_turbid_leaf_rrt_pipeline();
    // The unpack pass runs on the assemble pipeline; the pass number in its push constants selects
    // the work.
    ensure_turbid_radiation_assemble_pipeline();
    PipelineFamily transport_family;
    transport_family.set_layout = pipeline_handles_.set_layout(kLeafRrtSetLayoutSlot);
    transport_family.pipeline_layout = pipeline_handles_.pipeline_layout(kLeafRrtPipelineLayoutSlot);
    CallDescriptorSet transport_set(context, transport_family, LEAF_RRT_BINDING_COUNT - 1, true,
                                    "turbid leaf rrt resident");
    transport_set.write_acceleration_structure(top_level());
    std::vector<StorageBinding> transport_bindings;
    for (LeafRrtSlot slot : kBindingSlots) {
        const Buffer* buffer = slots[slot].get();
        // Swaps the per-sample slots for their resident twins by distance: kLeafRrtSampleMedia is
        // 2 past kLeafRrtSamplePositions and so takes kResidentPositions + 2.
        if (slot >= kLeafRrtSamplePositions && slot <= kLeafRrtActiveInstances) {
            buffer = r[kResidentPositions + (slot - kLeafRrtSamplePositions)].get();
        } else if (slot >= kLeafRrtTop && slot <= kLeafRrtSunlit) {
            buffer = r[kResidentTop + (slot - kLeafRrtTop)].get();
        } else if (slot == kLeafRrtInstanceRadiance && call.thermal_mode && device_longwave) {
            // Taken under the same condition that left the kept slot without data above.
            buffer = call.device_instance_lw_radiance;
        } else if (slot == kLeafRrtInstanceEmissivity && call.thermal_mode && device_longwave) {
            buffer = call.device_instance_emissivity;
        } else if (slot == kLeafRrtTemperatures && call.device_primitive_temperatures != nullptr) {
            // Tested on its own, so a call with only temperatures on the device combines them with
            // the scene's emissivities.
            buffer = call.device_primitive_temperatures;
        } else if (slot == kLeafRrtEmissivities && call.device_primitive_emissivities != nullptr) {
            buffer = call.device_primitive_emissivities;
        }
        transport_bindings.push_back(StorageBinding{buffer});
    }
    transport_bindings.push_back(StorageBinding{&ray_query_counter()});
    transport_set.write_storage_buffers(1, transport_bindings);

    PipelineFamily assemble_family;
    assemble_family.set_layout = pipeline_handles_.set_layout(kTurbidRadiationSetLayoutSlot);
    assemble_family.pipeline_layout = pipeline_handles_.pipeline_layout(kTurbidRadiationPipelineLayoutSlot);
    {
        // The block ends this set's life once the unpack pass is done; the transport has its own
        // set.
        CallDescriptorSet unpack_set(context, assemble_family, TURBID_RADIATION_BINDING_COUNT, false,
                                     "turbid radiation unpack");
        // Bindings 7 to 15 and the last one carry no table of this pass, but a buffer is written
        // for them all the same; the offsets buffer stands there.
        const Buffer* filler = call.owner_offsets;
        // The push order decides the bindings: samples and offsets at 0 and 1, the five outputs at
        // 2 to 6, then filler, the owner tables, the expanded per-sample arrays and one more
        // filler.
        std::vector<StorageBinding> b{{call.samples}, {call.owner_offsets}};
        for (size_t slot = kResidentTop; slot <= kResidentSunlit; ++slot) b.push_back({r[slot].get()});
        for (int i = 7; i <= 15; ++i) b.push_back({filler});
        for (size_t slot = kResidentOwnerMedia; slot <= kResidentOwnerActiveInstances; ++slot) {
            b.push_back({r[slot].get()});
        }
        for (size_t slot = kResidentPositions; slot <= kResidentActiveInstances; ++slot) b.push_back({r[slot].get()});
        b.push_back({filler});
        unpack_set.write_storage_buffers(0, b);
        const TurbidRadiationPushConstants push{n, owners, static_cast<uint32_t>(n_bands),
                                                TURBID_RADIATION_PASS_UNPACK};
        const VkPipeline pipeline = pipeline_handles_.pipeline(kTurbidRadiationPipelineSlot);
        const DispatchGrid grid = dispatch_grid(std::max(workgroup_count(n, TURBID_RADIATION_GROUP), 1u));
        context_->immediate_submit([&](VkCommandBuffer cmd) {
            record_dispatch(cmd, pipeline, assemble_family.pipeline_layout, unpack_set.set, &push, sizeof push, grid);
            // The transport runs in a later submission and reads the arrays written here.
            record_compute_to_compute_barrier(cmd);
        });
    }

    // 13. Transport.
    TurbidLeafRrtDispatch dispatch;
    dispatch.n_samples = n;
    dispatch.n_bands = static_cast<uint32_t>(n_bands);
    dispatch.rays_per_sample = static_cast<uint32_t>(call.rays_per_sample);
    dispatch.max_depth = static_cast<uint32_t>(call.max_depth);
    dispatch.n_media = static_cast<uint32_t>(optics.reflectance.size() / bands);
    dispatch.sky_table_count = static_cast<uint32_t>(call.sky_directional_table.size());
    for (int i = 0; i < 3; ++i) dispatch.sun_dir[i] = call.sun_dir[i];
    dispatch.thermal_mode = call.thermal_mode;
    dispatch.seed = call.seed;
    // tables() is called anew, since t was read before the upload refreshed the scene.
    const TurbidLeafRrtPushConstants push = turbid_leaf_rrt_push(dispatch, tables(), 0);
    const VkPipeline pipeline = pipeline_handles_.pipeline(kLeafRrtPipelineSlot);
    dispatch_leaf_rrt_passes(*context_, uint64_t{n} * bands, push,
                             [&](VkCommandBuffer cmd, const TurbidLeafRrtPushConstants& pass, DispatchGrid grid) {
                                 record_dispatch(cmd, pipeline, transport_family.pipeline_layout, transport_set.set,
                                                 &pass, sizeof pass, grid);
                                 // The outputs stay on the device for later compute work, so the
                                 // barrier points to compute and not to the host as in the other
                                 // run.
                                 record_compute_to_compute_barrier(cmd);
                             });
    // What the CPU radiation stage raises: a failed walk is no smaller irradiance.
    const uint32_t failures = transfer_failures(*slots[kLeafRrtStatus]);
    // The outputs may hold partial sums at this point, and throwing keeps the pointers to them
    // from the caller.
    if (failures != 0) throw std::runtime_error(native_transport_error_message(failures));
    return outputs;
}

}  // namespace orvik::vulkan
