/*
 * Simulates a LiDAR survey with ray queries on the device and turns the output into points on the
 * host. The free helpers choose the program, size batches and passes, pack records and order the
 * returns. simulate_lidar checks its input, uploads scene and pulses to cached buffers, and
 * submits batches of pulses in passes of sub-rays. Direct mode reads back return records, which
 * are sorted and unpacked; waveform mode reads back bins, which are convolved with the pulse shape
 * and searched for peaks. Buffers and pipelines stay with the scene manager for the next survey.
 */
#include "backends/vulkan/transport/lidar.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <numeric>
#include <stdexcept>
#include <string>

#include "backends/vulkan/runtime/buffer.h"
#include "backends/vulkan/runtime/compute_pipeline.h"
#include "backends/vulkan/runtime/context.h"
#include "backends/vulkan/scene/instance_records.h"
#include "backends/vulkan/scene/material_records.h"
#include "backends/vulkan/scene/scene_manager.h"
#include "backends/vulkan/runtime/shader_files.h"
#include "core/runtime/pass_sizer.h"
#include "core/device/float_bits.h"
#include "core/execution_record.h"
#include "core/field_program.h"
#include "core/lidar_result.h"
#include "core/optical_backward_result.h"
#include "core/runtime/interrupt_poll.h"
#include "core/runtime/stopwatch.h"
#include "core/transport_failure.h"
#include "core/unit_direction.h"
#include "core/scene/native_field_scene.h"
#include "models/lidar_beam_footprint.h"
#include "models/lidar_return_timeline.h"
#include "models/lidar_waveform.h"

namespace orvik::vulkan {

namespace {

// Buffers of LidarBuffers by slot.
enum LidarSlot : size_t {
    kLidarPositions = 0,
    kLidarNormals,
    kLidarTriangles,
    kLidarMeshes,
    kLidarInstances,
    kLidarMaterials,
    kLidarTables,
    kLidarOrigins,
    kLidarDirections,
    kLidarFootprintOffsets,
    kLidarFootprintWeights,
    kLidarWaveform,
    kLidarReturns,
    kLidarCounter,
    kLidarMedia,
    kLidarMediumIndices,
    kLidarTexcoords,
    kLidarReadback,
};
// The slot array has a fixed size, so a new slot must go before kLidarReadback and slot_count must
// grow with it.
static_assert(kLidarReadback + 1 == LidarBuffers::slot_count);

constexpr int32_t kLidarProgramCapacity = 128;
constexpr uint64_t kPulseRowBytes = 16;  // one vec4 per pulse

template <class T>
VkDeviceSize byte_size(const std::vector<T>& values) {
    return static_cast<VkDeviceSize>(values.size()) * sizeof(T);
}

// Grow-only like reserve_cached_buffer, but exact above 2^31 bytes: a
// survey's waveform is the largest buffer of the run, and doubling it there
// could ask for twice the memory it needs.
Buffer& reserve_waveform_buffer(std::unique_ptr<Buffer>& slot, const VulkanContext& context, VkDeviceSize bytes,
                                VkBufferUsageFlags usage, VkMemoryPropertyFlags required,
                                VkMemoryPropertyFlags preferred) {
    // A new buffer for 3 GiB doubles from 256 bytes up to 2^31, where the loop stops, and then
    // takes the exact size. One for 1,000 bytes ends at 1,024, leaving a little room for growth.
    constexpr VkDeviceSize kDoublingLimit = VkDeviceSize{1} << 31;
    if (slot && slot->size >= bytes) return *slot;
    VkDeviceSize size = slot && slot->size > 0 ? slot->size : 256;
    while (size < bytes && size < kDoublingLimit) size *= 2;
    if (size < bytes) size = bytes;
    // The new buffer is made before the old one is let go. If the allocation throws, the slot
    // still owns a valid buffer, at the price of holding both for a moment.
    auto fresh = std::make_unique<Buffer>(context, size, usage, required, preferred);
    slot = std::move(fresh);
    return *slot;
}

// Pulses as vec4 (x, y, z, 0) rows.
// Rows of (x, y, z, w) per pulse, w holding the low (high_word false) or high
// word of the bits of the pulse's emission time, which the programs read as
// a word (lidar_direct_optical_depth).
std::vector<glsl::vec4> pulse_rows(const std::vector<float>& values, const std::vector<double>& times, bool high_word) {
    // The arrays hold three floats per pulse. A pulse without an entry in times gets the bits of
    // 0.
    std::vector<glsl::vec4> rows(values.size() / 3);
    for (size_t i = 0; i < rows.size(); ++i) {
        const std::uint64_t bits = i < times.size() ? double_bits(times[i]) : 0;
        // The time 1.0 has the bits 0x3FF0000000000000, so its low word is 0 and its high word
        // 0x3FF00000.
        const auto word = static_cast<std::uint32_t>(high_word ? bits >> 32 : bits);
        rows[i] = {values[3 * i], values[3 * i + 1], values[3 * i + 2], 0.0f};
        // The word is copied as bits. Assigning it would convert the integer to the nearest float
        // and lose the pattern.
        std::memcpy(&rows[i].w, &word, sizeof word);
    }
    return rows;
}

}  // namespace

// --- Host functions -----------------------------------------------------------------------------

const char* select_lidar_program(bool constant_profile, bool direct_mode) {
    // The general program serves both modes and learns which one from push.direct_mode. Just the
    // constant profile has a separate program for direct returns.
    if (!constant_profile) return kLidarGeneralProgram;
    return direct_mode ? kLidarDirectConstantProgram : kLidarConstantProgram;
}

// The count is 64 bits wide because pulses times LIDAR_WORKGROUP, as waveform mode asks for, can
// pass 32 bits.
DispatchGrid lidar_dispatch_grid(uint64_t work_items) {
    return dispatch_grid(workgroup_count(work_items, LIDAR_WORKGROUP));
}

LidarMaterialRecord pack_lidar_material(const SceneMaterial& material, bool constant_profile, int32_t energy_policy) {
    LidarMaterialRecord r{};
    r.type = material.type;
    r.spectral_offset = material.spectral_offset;
    r.parameter_slot_count = material.parameter_slot_count;
    // One field has two meanings: the constant programs get the energy policy and the general
    // program the closure index. The flag must therefore agree with the program that will read the
    // record.
    r.policy_or_closure = constant_profile ? energy_policy : material.closure_index;
    for (int i = 0; i < kMaterialScalarParamCount; ++i) r.params[i] = material.params[i];
    r.surface_model_id = material.surface_model_id;
    return r;
}

// Gives the pulses per batch so that a batch's waveform fits one binding and its start is a legal
// offset. Take 10,000 pulses of 400 bytes, a limit of 1,000,000 and an alignment of 256. The
// waveform step is 256 / gcd(400, 256) = 16, the pulse table step is also 16, and 1,000,000 / 400
// = 2,500 rounds down to 2,496 pulses.
uint32_t lidar_batch_pulses(uint32_t num_pulses, VkDeviceSize pulse_bytes, VkDeviceSize range_limit,
                            VkDeviceSize alignment) {
    // A single batch starts at offset 0, which meets any alignment, so no rounding is needed.
    if (VkDeviceSize{num_pulses} * pulse_bytes <= range_limit) return num_pulses;
    alignment = std::max<VkDeviceSize>(alignment, 1);
    // Batches start at multiples of `step` pulses: aligned in the waveform
    // and in the pulse tables.
    const VkDeviceSize waveform_step = alignment / std::gcd(pulse_bytes, alignment);
    const VkDeviceSize pulse_step = alignment / std::gcd(kPulseRowBytes, alignment);
    // The same pulse index sets the offset in both kinds of buffer, so the step must be a multiple
    // of both.
    const VkDeviceSize step = std::lcm(waveform_step, pulse_step);
    const VkDeviceSize fit = range_limit / pulse_bytes / step * step;
    if (fit == 0)
        throw std::runtime_error("Vulkan LiDAR waveform of one pulse exceeds the device's maxStorageBufferRange");
    return static_cast<uint32_t>(std::min<VkDeviceSize>(fit, num_pulses));
}

// Shares a budget of sub-rays among the pulses of a batch. For 1,000 pulses it gives 262 samples;
// for 300,000 the division gives 0 and the clamp raises it to 1; for one pulse with 64 samples it
// gives 64. Zero arguments count as 1, which also keeps the clamp's bounds in order.
uint32_t lidar_pass_samples(uint32_t pulses, uint32_t samples) {
    // A fraction of a second of lavapipe work.
    constexpr uint64_t kPassSubRays = 262144;
    return static_cast<uint32_t>(
        std::clamp<uint64_t>(kPassSubRays / std::max<uint32_t>(pulses, 1), 1, std::max<uint32_t>(samples, 1)));
}

// The return buffer has one row per pulse, so the counter is held to that: 12 with 10 pulses gives
// 10. A negative pulse count gives 0.
int32_t lidar_return_count(uint32_t counter, int32_t num_pulses) {
    return static_cast<int32_t>(std::min<uint64_t>(counter, static_cast<uint64_t>(std::max(num_pulses, 0))));
}

// Appends to points without clearing them. The two constant columns are filled with 1, and the
// last two swap their order: a record starting 1, 2, 3, 4, 5, 6 becomes 1, 2, 3, 4, 1, 1, 6, 5.
void unpack_direct_lidar_returns(const float* records, int32_t count, LidarFloats& points) {
    if (count <= 0) return;
    points.reserve(points.size() + static_cast<size_t>(count) * kLidarReturnColumns);
    for (int32_t i = 0; i < count; ++i) {
        const float* r = records + static_cast<size_t>(i) * LIDAR_RETURN_FLOATS;
        points.insert(points.end(), {r[0], r[1], r[2], r[3], 1.0f, 1.0f, r[5], r[4]});
    }
}

// Orders records by their float 4, so that the order in which the device stored them shows only
// between equal keys, which the stable sort leaves as they were. Keys 7, 2, 5 give the order 1, 2,
// 0. The vector must hold at least count records; a negative count sorts nothing.
void sort_direct_lidar_returns(std::vector<float>& records, int32_t count) {
    constexpr size_t kFloats = LIDAR_RETURN_FLOATS;
    std::vector<int32_t> order(static_cast<size_t>(std::max(count, 0)));
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(),
                     [&](int32_t a, int32_t b) { return records[a * kFloats + 4] < records[b * kFloats + 4]; });
    // The rows are gathered in a second vector, because moving them in place would overwrite some
    // that have yet to be read.
    std::vector<float> sorted(order.size() * kFloats);
    for (size_t i = 0; i < order.size(); ++i) {
        std::copy_n(records.begin() + order[i] * kFloats, kFloats, sorted.begin() + i * kFloats);
    }
    // Records past count keep their old content.
    std::copy(sorted.begin(), sorted.end(), records.begin());
}

// --- Pipelines ----------------------------------------------------------------------------------

void VulkanSceneManager::ensure_lidar_pipelines(bool constant, bool direct) {
    if (direct && !constant) {
        throw std::invalid_argument("Vulkan direct-only LiDAR requires the constant Field profile");
    }
    PipelineFamily& family = constant ? lidar_constant_family_ : lidar_general_family_;
    const PipelineLayoutShape shape{static_cast<uint32_t>(constant ? LIDAR_CONSTANT_BINDINGS : LIDAR_GENERAL_BINDINGS),
                                    true, sizeof(LidarPushConstants)};
    if (family.set_layout == VK_NULL_HANDLE) create_family_layouts(*context_, family, "lidar", shape);
    // Slot 0 is the waveform-capable program, slot 1 the direct-constant one.
    family.pipelines.resize(constant ? 2 : 1, VK_NULL_HANDLE);
    VkPipeline& pipeline = family.pipelines[direct ? 1 : 0];
    // A slot stays null until its program is created. If creation throws, the next call finds it
    // null and tries again.
    if (pipeline != VK_NULL_HANDLE) return;
    pipeline = create_compute_pipeline(*context_, program_path(trace_shader_, select_lidar_program(constant, direct)),
                                       shape, "main", "lidar");
}

// Takes the device from context_, so it must run while the context is still alive.
void VulkanSceneManager::release_lidar_pipelines() noexcept {
    const VkDevice device = context_->device();
    lidar_general_family_.destroy(device);
    lidar_constant_family_.destroy(device);
}

// --- The survey ---------------------------------------------------------------------------------

void VulkanSceneManager::simulate_lidar(LidarResult& result, const std::vector<float>& origins,
                                        const std::vector<float>& directions, const std::vector<double>& times,
                                        int32_t num_pulses, float beam_half_angle_rad, int32_t beam_samples_per_dim,
                                        float pulse_energy, float sensor_area, float range_resolution, float min_range,
                                        float max_range, int32_t num_wavelengths, float pulse_fwhm_ns,
                                        float peak_threshold, int32_t max_returns_per_pulse, bool direct_mode) {
    const SceneDescription& scene = *this;
    // 1. Preconditions, in order.
    if (!is_built() || top_level() == VK_NULL_HANDLE) {
        throw std::runtime_error("Vulkan: build the scene before LiDAR simulation");
    }
    // Checked before the cast below, where a negative count would become a huge size.
    if (num_pulses < 1) throw std::invalid_argument("Vulkan LiDAR num_pulses must be positive");
    const size_t pulses = static_cast<size_t>(num_pulses);
    if (origins.size() != 3 * pulses || directions.size() != 3 * pulses) {
        throw std::invalid_argument("Vulkan LiDAR pulse origin/direction arrays must have [num_pulses * 3]");
    }
    if (times.size() != pulses) throw std::invalid_argument("Vulkan LiDAR pulse_times must have num_pulses values");
    integrator::validate_transient_pulse_times(times.data(), num_pulses);
    if (num_wavelengths < 1) throw std::invalid_argument("Vulkan LiDAR num_wavelengths must be positive");
    // A comparison with NaN is false, so a NaN range passes here and is caught by
    // check_lidar_run_parameters.
    if (range_resolution <= 0.0f) throw std::invalid_argument("Vulkan LiDAR range_resolution must be positive");
    if (min_range >= max_range) throw std::invalid_argument("Vulkan LiDAR max_range must exceed min_range");
    // What the checks above let through (NaN, infinities, a zero pulse
    // width) is refused as the CPU module refuses it.
    const int32_t num_bins =
        check_lidar_run_parameters(range_resolution, min_range, max_range, num_wavelengths, pulse_fwhm_ns);
    check_lidar_receiver(pulse_energy, sensor_area, peak_threshold);
    const bool directions_unit = check_lidar_beams(origins, directions, beam_half_angle_rad);
    check_lidar_counts(beam_samples_per_dim, max_returns_per_pulse, direct_mode);
    // The directions are normalized into a new vector only when some are not of unit length;
    // otherwise unit stays empty.
    const std::vector<float> unit =
        directions_unit ? std::vector<float>{} : unit_directions(directions, "pulse_directions");
    // From here on traced is used for the upload and again for the point extraction, so that the
    // points lie on the rays that were actually followed. Both vectors it may refer to outlive it.
    const std::vector<float>& traced = unit.empty() ? directions : unit;

    // Comes before the requirements and the table view are taken, so that both see the refreshed
    // primitive tables.
    refresh_primitive_tables();
    const NativeFieldScene native_scene(*this);
    scene.field_program_state().native_requirements(native_scene.data());
    const backend::FieldProgramRequirements& compiler = compiler_field_requirements();
    const SceneTables t = tables();

    // 2. Program and identity.
    const bool media = t.medium_count > 0;
    // Any medium forces the general program, even when all fields are constant.
    const bool constant = !media && compiler.profile == backend::kFieldKindConstant;
    const char* program = select_lidar_program(constant, direct_mode);
    // The digest is taken from the very file the pipeline is created from, and goes into the key
    // that describes the chosen program.
    const std::string digest = artifact_sha256(program_path(trace_shader_, program));
    backend::FieldProgramSelection selection;
    selection.compiler = compiler;
    selection.program = backend::make_native_program_key(
        "vulkan", media ? "turbid" : "mesh", compiler.workflow,
        constant ? backend::kFieldKindConstant : backend::kFieldKindReconstructed, kLidarProgramCapacity, digest);
    // selected is set after this check, so a selection that fails it is never marked as chosen.
    selection.compiler.check_covered_by(selection.program);
    selection.selected = true;
    if (t.compiled.band_wavelength_count < num_wavelengths) {
        throw std::invalid_argument("Vulkan LiDAR requires one physical wavelength per band");
    }

    // 3. Footprint, sizes, pulse kernel and packed scene.
    const LidarBeamFootprint footprint = make_lidar_beam_footprint(beam_samples_per_dim, direct_mode);
    // One sub-ray per footprint weight. This count is the total that the passes below must add up
    // to.
    const auto samples = static_cast<uint32_t>(footprint.weights.size());
    const size_t waveform_elements = lidar_waveform_size(num_pulses, num_bins, num_wavelengths);
    // Batches whose waveform rows one binding can address; a pulse that no
    // binding could hold is refused before anything is allocated.
    VkPhysicalDeviceProperties properties;
    vkGetPhysicalDeviceProperties(context_->physical_device, &properties);
    // Widened before multiplying. With 1,000 bins and 3 wavelengths a pulse takes 1,000 x 3 x 4 =
    // 12,000 bytes.
    const VkDeviceSize pulse_bytes = VkDeviceSize(num_bins) * VkDeviceSize(num_wavelengths) * sizeof(float);
    // A positive lidar_range_limit_ replaces the device's limit and so sets the batch size.
    const VkDeviceSize range_limit =
        lidar_range_limit_ > 0 ? lidar_range_limit_ : VkDeviceSize{properties.limits.maxStorageBufferRange};
    // Direct mode binds one float of waveform whatever the number of pulses, so it needs no split.
    const uint32_t batch = direct_mode ? static_cast<uint32_t>(num_pulses)
                                       : lidar_batch_pulses(static_cast<uint32_t>(num_pulses), pulse_bytes, range_limit,
                                                            properties.limits.minStorageBufferOffsetAlignment);
    const LidarPulseKernel kernel = make_lidar_pulse_kernel(pulse_fwhm_ns, range_resolution);
    // The scene check refuses what the checks above do not cover.
    scene.check_settings();
    OpticalGeometryRecords geometry = pack_optical_geometry(t);
    const std::vector<SceneMaterial>& material_list = scene.materials().table().materials();
    const std::vector<int32_t>& policies = scene.materials().table().energy_policies();
    std::vector<LidarMaterialRecord> material_records;
    // The policies are read for the constant profile only, and at() throws if there are fewer of
    // them than materials. The general profile passes 0, which pack_lidar_material ignores.
    for (size_t m = 0; m < material_list.size(); ++m) {
        material_records.push_back(pack_lidar_material(material_list[m], constant, constant ? policies.at(m) : 0));
    }
    std::vector<float> spectral = copy_of(t.spectral_params, t.spectral_param_count);
    // The wavelengths follow the parameters in the same table, and push.spectral_param_count marks
    // where they begin: with 40 parameters and 3 wavelengths they are floats 40 to 42.
    spectral.insert(spectral.end(), t.compiled.band_wavelengths_nm,
                    t.compiled.band_wavelengths_nm + std::max<int64_t>(t.compiled.band_wavelength_count, 0));
    auto [fields, closures] =
        pack_property_and_surface_records(scene.materials().property_fields(), scene.materials().surface_closures());
    // An empty table gets one filler row here and below, because Vulkan does not allow a
    // descriptor range of zero bytes.
    if (fields.empty()) fields.push_back({});
    if (closures.empty()) closures.push_back({});
    std::vector<DeviceTextureRecord> textures = pack_texture_records(scene.materials().textures());
    if (textures.empty()) textures.push_back({});
    std::vector<float> texels = copy_texture_texels(scene.materials().textures());
    if (texels.empty()) texels.push_back(0.0f);
    std::vector<float> texture_wavelengths =
        copy_of(t.compiled.textures.wavelengths, t.compiled.textures.wavelength_count);
    if (texture_wavelengths.empty()) texture_wavelengths.push_back(0.0f);
    if (spectral.empty()) spectral.push_back(0.0f);
    // Six tables share one buffer. The order here must match table_data and the index given to
    // table(i) below: spectral, fields, closures, textures, texels, texture wavelengths.
    const std::array<VkDeviceSize, 6> table_sizes{byte_size(spectral), byte_size(fields),
                                                  byte_size(closures), byte_size(textures),
                                                  byte_size(texels),   byte_size(texture_wavelengths)};
    const std::array<VkDeviceSize, 6> table_offsets = lidar_table_offsets(table_sizes);

    // 4. Buffers and uploads.
    if (!lidar_buffers_) lidar_buffers_ = std::make_unique<LidarBuffers>();
    auto& slots = lidar_buffers_->slots;
    const VulkanContext& context = *context_;
    upload_cached_rows(slots[kLidarPositions], context, std::move(geometry.positions));
    upload_cached_rows(slots[kLidarNormals], context, std::move(geometry.normals));
    if (constant) {
        // The constant layout has no binding for texture coordinates, so a buffer left by an
        // earlier general run is released.
        slots[kLidarTexcoords].reset();
    } else {
        upload_cached_rows(slots[kLidarTexcoords], context, std::move(geometry.texcoords));
    }
    upload_cached_rows(slots[kLidarTriangles], context, std::move(geometry.triangles));
    upload_cached_rows(slots[kLidarMeshes], context, std::move(geometry.meshes));
    upload_cached_rows(slots[kLidarInstances], context, std::move(geometry.instances));
    upload_cached_rows(slots[kLidarMaterials], context, std::move(material_records));
    // The end of table 5 is taken as the size of the whole buffer, so that table must lie last.
    Buffer& tables_buffer =
        reserve_cached_buffer(slots[kLidarTables], context, table_offsets[5] + table_sizes[5], kStorageUsage);
    const void* table_data[6] = {spectral.data(), fields.data(), closures.data(),
                                 textures.data(), texels.data(), texture_wavelengths.data()};
    for (size_t i = 0; i < 6; ++i) tables_buffer.upload(table_data[i], table_sizes[i], table_offsets[i]);
    // A pulse's emission time is split between its two rows: the low word goes with the origin,
    // the high word with the direction. The two calls must keep matching flags.
    upload_cached_rows(slots[kLidarOrigins], context, pulse_rows(origins, times, false));
    upload_cached_rows(slots[kLidarDirections], context, pulse_rows(traced, times, true));
    // The offsets as vec2 rows: (x, y) pairs, as the footprint holds them.
    static_assert(sizeof(glsl::vec2) == 2 * sizeof(float));
    upload_cached_rows(slots[kLidarFootprintOffsets], context, footprint.xy);
    upload_cached_rows(slots[kLidarFootprintWeights], context, footprint.weights);
    // One row per pulse. The binding exists in both programs' layouts, so the buffer is filled in
    // waveform mode as well.
    upload_cached_rows(slots[kLidarReturns], context, std::vector<float>(pulses * LIDAR_RETURN_FLOATS, 0.0f));
    // The return counter, then the failure bits of the media walks.
    Buffer& counter = upload_cached_rows(slots[kLidarCounter], context, std::vector<uint32_t>{0u, 0u});
    upload_cached_rows(slots[kLidarMedia], context, copy_of(t.media, t.medium_count));
    std::vector<int32_t> medium_ids = copy_of(t.material_medium_ids, t.material_medium_id_count);
    if (medium_ids.empty()) medium_ids.push_back(-1);
    upload_cached_rows(slots[kLidarMediumIndices], context, std::move(medium_ids));
    // Direct mode has no bins, but the waveform binding still needs a buffer behind it, so one
    // float is kept.
    const VkDeviceSize waveform_bytes = direct_mode ? sizeof(float) : waveform_elements * sizeof(float);
    Buffer& waveform =
        reserve_waveform_buffer(slots[kLidarWaveform], context, waveform_bytes,
                                kStorageUsage | VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT,
                                VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT, 0);
    Buffer* readback = nullptr;
    if (!direct_mode) {
        // Cached host memory is preferred because the host reads the whole waveform back, and
        // reads from uncached memory are slow.
        readback =
            &reserve_waveform_buffer(slots[kLidarReadback], context, waveform_bytes, VK_BUFFER_USAGE_TRANSFER_DST_BIT,
                                     kHostCoherentMemory, kHostCoherentMemory | VK_MEMORY_PROPERTY_HOST_CACHED_BIT);
    }

    // 5. Pipeline.
    PipelineFamily& family = constant ? lidar_constant_family_ : lidar_general_family_;
    // A direct run on a general scene uses pipeline 0 of the general family. Asking
    // ensure_lidar_pipelines for a direct program there would throw.
    const bool direct_program = constant && direct_mode;
    const auto jit_start = std::chrono::steady_clock::now();
    const size_t pipeline_index = direct_program ? 1 : 0;
    // The size is tested first, since the list is empty before the family's first use. When the
    // pipeline already exists, the measured creation time is close to zero.
    if (family.pipelines.size() <= pipeline_index || family.pipelines[pipeline_index] == VK_NULL_HANDLE) {
        ensure_lidar_pipelines(constant, direct_program);
    }
    const double jit_seconds = seconds_since(jit_start);
    const VkPipeline pipeline = family.pipelines[pipeline_index];

    // 6. Descriptor set: whole buffers, the packed tables at their offsets;
    // the pulse tables and the waveform are bound per batch below.
    CallDescriptorSet set(context, family, constant ? LIDAR_CONSTANT_BINDINGS - 1 : LIDAR_GENERAL_BINDINGS - 1, true);
    set.write_acceleration_structure(top_level());
    const auto whole = [&](size_t slot) { return StorageBinding{slots[slot].get()}; };
    const auto table = [&](size_t i) { return StorageBinding{&tables_buffer, table_offsets[i], table_sizes[i]}; };
    // The position in this list plus 1 is the binding number: the pulse tables are 8 and 9 and the
    // waveform is 12, the numbers the batch loop writes again. The waveform starts with a range of
    // one float, because the whole buffer may be longer than one binding can cover.
    std::vector<StorageBinding> bindings = {whole(kLidarPositions),
                                            whole(kLidarNormals),
                                            whole(kLidarTriangles),
                                            whole(kLidarMeshes),
                                            whole(kLidarInstances),
                                            whole(kLidarMaterials),
                                            table(0),
                                            whole(kLidarOrigins),
                                            whole(kLidarDirections),
                                            whole(kLidarFootprintOffsets),
                                            whole(kLidarFootprintWeights),
                                            StorageBinding{&waveform, 0, sizeof(float)},
                                            whole(kLidarReturns),
                                            whole(kLidarCounter),
                                            whole(kLidarMedia),
                                            whole(kLidarMediumIndices)};
    if (!constant) {
        // These become bindings 17 to 22 of the general layout, so they must come after the
        // sixteen shared ones.
        bindings.insert(bindings.end(), {table(1), table(2), whole(kLidarTexcoords), table(3), table(4), table(5)});
    }
    set.write_storage_buffers(1, bindings);

    // 7. Dispatches: direct mode at once; waveforms in pulse batches whose
    // rows one binding can address.
    LidarPushConstants push{};
    push.samples_per_pulse = samples;
    push.num_bins = static_cast<uint32_t>(num_bins);
    push.num_wavelengths = static_cast<uint32_t>(num_wavelengths);
    push.num_bands = static_cast<uint32_t>(std::max(num_bands(), 1));
    push.num_materials = static_cast<uint32_t>(material_list.size());
    push.direct_mode = direct_mode ? 1u : 0u;
    push.beam_half_angle_rad = beam_half_angle_rad;
    push.pulse_energy = pulse_energy;
    push.sensor_area = sensor_area;
    push.range_resolution = range_resolution;
    push.min_range = min_range;
    push.max_range = max_range;
    push.num_media = static_cast<uint32_t>(t.medium_count);
    push.spectral_param_count = static_cast<uint32_t>(t.spectral_param_count);
    const auto dispatch_start = std::chrono::steady_clock::now();
    // With 10,000 pulses and a batch of 2,496 the batches start at 0, 2,496, 4,992, 7,488 and
    // 9,984, and the last has 16 pulses. Both numbers are below 2^31, so the unsigned sum cannot
    // wrap.
    for (uint32_t first = 0; first < static_cast<uint32_t>(num_pulses); first += batch) {
        const uint32_t count = std::min(batch, static_cast<uint32_t>(num_pulses) - first);
        push.num_pulses = count;
        // Direct mode: an invocation per pulse; waveforms: a workgroup per pulse.
        const uint64_t work_items = uint64_t{count} * (direct_mode ? 1u : LIDAR_WORKGROUP);
        const DispatchGrid grid = lidar_dispatch_grid(work_items);
        push.grid_x = grid.x;
        if (!direct_mode) {
            // The set may be changed here only because no submitted work still uses it. The
            // offsets are legal thanks to the batch step: pulse 2,496 starts at byte 39,936, which
            // is 156 x 256.
            set.write_storage_buffers(
                8, {{slots[kLidarOrigins].get(), first * kPulseRowBytes, count * kPulseRowBytes},
                    {slots[kLidarDirections].get(), first * kPulseRowBytes, count * kPulseRowBytes}});
            set.write_storage_buffers(12, {{&waveform, first * pulse_bytes, count * pulse_bytes}});
        }
        // The clear covers this batch's rows alone, so the rows of earlier batches are not
        // touched.
        const VkDeviceSize fill_offset = direct_mode ? 0 : first * pulse_bytes;
        const VkDeviceSize fill_bytes = direct_mode ? sizeof(float) : count * pulse_bytes;
        // A waveform's sub-rays run in passes sized by time that add to its
        // rows in footprint order (so however a run is split), with a look
        // for Ctrl-C between them; direct mode in one. A sub-ray costs from
        // microseconds to milliseconds with the bins and the scene, so the
        // first pass is one sample and the sizer grows from there.
        PassSizer sizer(lidar_pass_samples(count, samples));
        for (uint32_t first_sample = 0; first_sample < samples; first_sample += push.pass_samples) {
            if (first > 0 || first_sample > 0) poll_interrupt_between_passes();
            push.first_sample = first_sample;
            // Direct mode takes all samples at once, so its first pass is also its last.
            push.pass_samples = direct_mode ? samples : static_cast<uint32_t>(sizer.next_pass(samples - first_sample));
            const bool first_pass = first_sample == 0;
            const bool last_pass = first_sample + push.pass_samples == samples;
            context_->immediate_submit([&](VkCommandBuffer cmd) {
                // The rows are cleared once per batch. Later passes add to them, and a second
                // clear would drop the sub-rays already summed. The barrier makes the zeros
                // visible before the program reads and adds.
                if (first_pass) {
                    vkCmdFillBuffer(cmd, waveform.buffer, fill_offset, fill_bytes, 0);
                    record_memory_barrier(cmd, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_ACCESS_TRANSFER_WRITE_BIT,
                                          VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT,
                                          VK_ACCESS_SHADER_READ_BIT | VK_ACCESS_SHADER_WRITE_BIT);
                }
                record_dispatch(cmd, pipeline, family.pipeline_layout, set.set, &push, sizeof push, grid);
                // Earlier passes leave partial sums, so nothing is handed to the host until the
                // batch is complete.
                if (!last_pass) return;
                if (direct_mode) {
                    // The host reads the return rows and the counter straight from their buffers,
                    // so a barrier is enough and no copy is recorded.
                    record_memory_barrier(cmd, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, VK_ACCESS_SHADER_WRITE_BIT,
                                          VK_PIPELINE_STAGE_HOST_BIT, VK_ACCESS_HOST_READ_BIT);
                } else {
                    // Each batch copies its own rows, and after the last one the readback buffer
                    // holds the whole survey.
                    record_copies_to_host(cmd, {{&waveform, readback, fill_bytes, fill_offset}});
                }
            });
        }
    }
    const double dispatch_seconds = seconds_since(dispatch_start);

    // 8. Result.
    result = LidarResult{};
    result.num_bins = num_bins;
    // A walk through media that failed ends the run, as on the CPU.
    uint32_t words[2] = {0u, 0u};
    counter.download(words, sizeof words, 0);
    const uint32_t flags = transport_failure_flags(words[1]);
    if (flags != 0) throw std::runtime_error(native_transport_error_message(flags));
    if (direct_mode) {
        const int32_t count = lidar_return_count(words[0], num_pulses);
        if (count > 0) {
            std::vector<float> records(static_cast<size_t>(count) * LIDAR_RETURN_FLOATS);
            slots[kLidarReturns]->download(records.data(), byte_size(records), 0);
            // Must come before unpacking, which moves the sort key to the last column of a
            // differently sized row.
            sort_direct_lidar_returns(records, count);
            unpack_direct_lidar_returns(records.data(), count, result.points);
        }
        result.num_returns = count;
    } else {
        result.waveform.resize(waveform_elements);
        readback->download(result.waveform.data(), waveform_elements * sizeof(float), 0);
        // Works in place on the raw bins. The peak search below must see the convolved waveform,
        // so this order is fixed.
        convolve_lidar_waveform(result.waveform, num_pulses, num_bins, num_wavelengths, kernel);
        std::vector<float> points;
        extract_lidar_points(result, origins.data(), traced.data(), num_pulses, num_bins, num_wavelengths, min_range,
                             range_resolution, peak_threshold, max_returns_per_pulse, points);
        // The extraction fills a plain vector, while result.points is of another type, so the
        // values are copied over.
        result.points.assign(points.begin(), points.end());
        result.num_returns = static_cast<int32_t>(result.points.size() / kLidarReturnColumns);
    }
    // Both modes meet here with points in the same columns, so one summary serves the two.
    result.timeline = integrator::summarize_transient_timeline(result.points, times.data(), num_pulses);
    result.execution = native_execution_record(
        kNativeBackendVulkan, direct_mode ? kNativeWorkflowLidarPointCloud : kNativeWorkflowLidarWaveform,
        direct_mode ? "vulkan.ray_query.lidar_point_cloud" : "vulkan.ray_query.lidar_waveform", &selection, jit_seconds,
        dispatch_seconds);
}

}  // namespace orvik::vulkan
