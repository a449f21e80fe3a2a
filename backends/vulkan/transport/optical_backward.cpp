/*
 * Renders an optical image by tracing paths backward from the sensor on the GPU. simulate_backward
 * drives the work: it checks scene and sensor, picks a shader program, fills cached buffers, binds
 * them as one descriptor set, dispatches passes of samples over strips of rows and reads the
 * result back. Plain surface scenes take a wavefront route of a trace and a resolve stage, and the
 * others run a single ray-query program. Buffers and pipelines stay in the scene manager between
 * calls, so each image sets its bound lengths anew and clears what it accumulates into.
 */
#include "backends/vulkan/transport/optical_backward.h"

#include <algorithm>
#include <array>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <limits>
#include <stdexcept>
#include <type_traits>
#include <vector>

#include "backends/vulkan/runtime/buffer.h"
#include "backends/vulkan/runtime/compute_pipeline.h"
#include "backends/vulkan/runtime/context.h"
#include "backends/vulkan/scene/instance_records.h"
#include "backends/vulkan/scene/material_records.h"
#include "backends/vulkan/scene/scene_manager.h"
#include "backends/vulkan/transport/optical_observation.h"
#include "backends/vulkan/runtime/shader_files.h"
#include "backends/vulkan/runtime/dispatch_passes.h"
#include "core/device/running_tally.h"
#include "core/field_program.h"
#include "core/requests/backward_image.h"
#include "core/runtime/interrupt_poll.h"
#include "core/runtime/stopwatch.h"
#include "core/scene/native_field_scene.h"
#include "core/scene/settings.h"
#include "core/surface_model_id.h"

namespace orvik::vulkan {

// The parameter block reaches the device as raw bytes, so the shader finds a member by its offset
// alone. A member inserted or moved would shift those behind it and feed the shader wrong values
// with no error at run time; here it stops the build.
static_assert(
    offsetof(BackwardOpticalParams, camera_transform) == 48 && offsetof(BackwardOpticalParams, sun_direction) == 112 &&
    offsetof(BackwardOpticalParams, scene_x_size) == 144 && offsetof(BackwardOpticalParams, emission_mode) == 160 &&
    offsetof(BackwardOpticalParams, input_flags) == 188 && offsetof(BackwardOpticalParams, sun_offset) == 192 &&
    offsetof(BackwardOpticalParams, first_sample) == 208 && offsetof(BackwardOpticalParams, rr_depth) == 224 &&
    offsetof(BackwardOpticalParams, output_flags) == 240 && offsetof(BackwardOpticalParams, homogeneous_orders) == 252);

namespace {

// The eleven ray-query programs, in the order of their selection table.
constexpr const char* kOpticalProgramFiles[kOpticalProgramCount] = {"backward_optical_homogeneous.spv",
                                                                    "backward_optical_turbid_reflected_sampled.spv",
                                                                    "backward_optical_turbid_reflected.spv",
                                                                    "backward_optical_turbid.spv",
                                                                    "backward_optical_state.spv",
                                                                    "backward_optical_thermal.spv",
                                                                    "backward_optical.spv",
                                                                    "backward_optical_thermal_sampled.spv",
                                                                    "backward_optical_sampled.spv",
                                                                    "backward_optical_thermal_constant.spv",
                                                                    "backward_optical_constant.spv"};

// The two trace programs share an entry point name and differ by file: the diffuse one is taken
// when every material is Lambertian or a diffuse transmitter. The resolve program serves both.
constexpr const char kWavefrontTraceFile[] = "backward_optical_wavefront_trace.spv";
constexpr const char kWavefrontDiffuseTraceFile[] = "backward_optical_wavefront_diffuse_trace.spv";
constexpr const char kWavefrontResolveFile[] = "backward_optical_wavefront_resolve.spv";

// Slots of the optical family in the scene's pipeline-handle table.
constexpr size_t kOpticalSetLayoutSlot = 0;
constexpr size_t kOpticalPipelineLayoutSlot = 1;
// The program index is added to this slot, so the eleven programs take slots 2 to 12 and the
// wavefront stages follow at 13, 14 and 15. A new program in kOpticalProgramFiles moves the
// wavefront slots along with it.
constexpr size_t kOpticalProgramSlot = 2;  // + program index
constexpr size_t kWavefrontTraceSlot = kOpticalProgramSlot + kOpticalProgramCount;
constexpr size_t kWavefrontDiffuseTraceSlot = kWavefrontTraceSlot + 1;
constexpr size_t kWavefrontResolveSlot = kWavefrontTraceSlot + 2;
// One layout shape serves the ray-query and the wavefront programs alike. That lets a submit bind
// its descriptor set once and keep it while the pipeline changes from trace to resolve.
constexpr PipelineLayoutShape kOpticalLayoutShape{BACKWARD_BINDING_COUNT, true, 0};

// wavefront_grid divides by this to get from work items to workgroups, so it has to equal the
// local size of the wavefront shaders. A larger value here would leave items without an
// invocation.
constexpr uint32_t kWavefrontWorkgroupSize = 64;
// One wavefront path state: a band group's sample radiance and a spare vec4.
constexpr uint64_t kPathStateBytes = 32;
// Side in pixels of the square that one ray-query workgroup covers. The dispatch rounds up in both
// directions, so a width of 100 pixels takes 13 groups, the last of which reaches past the image
// edge.
constexpr uint32_t kRayQueryTile = 8;
// The CPU backward tracer's Russian-roulette start depth.
constexpr int32_t kRouletteDepth = 5;

constexpr const char kOpticalExecutor[] = "vulkan.ray_query.optical_backward";
constexpr const char kWavefrontExecutor[] = "vulkan.wavefront.optical_backward";

// Buffers of OpticalBuffers by slot; bindings 1 to 45 map onto slots
// 1 to 39 through kBindingSlot, the readback buffer has the last slot.
enum OpticalSlot : size_t {
    // Slots 0 to 22 lie one below their binding (kOpticalRadiance is slot 7, binding 8). Six
    // observation bindings, 24 to 29, have no slot here, so from slot 23 on the binding is the
    // slot plus 7: kOpticalStatus is slot 38, binding 45.
    kOpticalPositions = 0,
    kOpticalNormals,
    kOpticalTriangles,
    kOpticalMeshes,
    kOpticalInstances,
    kOpticalMaterials,
    kOpticalSpectral,
    kOpticalRadiance,
    kOpticalParams,
    kOpticalOffsets,
    kOpticalTemperatures,
    kOpticalSif,
    kOpticalMedia,
    kOpticalMediumIndices,
    kOpticalErrorMean,
    kOpticalErrorDeviations,
    kOpticalEvents,
    kOpticalOrders,
    kOpticalThermalSunlit,
    kOpticalThermalShaded,
    kOpticalThermalFraction,
    kOpticalThermalEmissivity,
    kOpticalInstanceSif,
    kOpticalPropertyFields,
    kOpticalSurfaceClosures,
    kOpticalThermalClosures,
    kOpticalTexcoords,
    kOpticalTextures,
    kOpticalTexels,
    kOpticalTextureWavelengths,
    kOpticalStateFieldRows,
    kOpticalStateFieldValues,
    kOpticalResourceIds,
    kOpticalScratch0,
    kOpticalScratch1,
    kOpticalScratch2,
    kOpticalScratch3,
    kOpticalPathStates,
    kOpticalStatus,
    kOpticalReadback,
};
// A slot added without enlarging OpticalBuffers would index past its array. This stops the build
// instead, provided the readback slot stays the last one.
static_assert(kOpticalReadback + 1 == OpticalBuffers::slot_count);

// Zero-filled storage of `bytes` in the slot (at least one float).
Buffer& zeroed_table(std::unique_ptr<Buffer>& slot, const VulkanContext& context, VkDeviceSize bytes) {
    // Vulkan does not allow a buffer of size zero, hence the minimum. The buffer may be one kept
    // from an earlier image and still hold its sums, so it is cleared on each call; a cached
    // buffer that is larger keeps old data beyond `bytes`.
    bytes = std::max<VkDeviceSize>(bytes, sizeof(float));
    Buffer& buffer = reserve_cached_buffer(slot, context, bytes, kStorageUsage);
    std::memset(buffer.mapped, 0, static_cast<size_t>(bytes));
    return buffer;
}

// The mere presence of the variable turns the timing output on, so setting it to 0 does not turn
// it off.
bool timing_diagnostics() { return std::getenv("ORVIK_VULKAN_TIMING_DIAGNOSTICS") != nullptr; }

}  // namespace

// --- Host functions -----------------------------------------------------------------------------

std::string surface_model_name(uint32_t surface_model_id) {
    // simulate_backward takes an id without a name as a surface its programs do not shade. Adding
    // a case here therefore also lets that surface through the scene check, so the shaders must
    // handle it first.
    switch (surface_model_id) {
        case kSurfaceLambertianId: return "surface.lambertian";
        case kSurfaceDiffuseTransmitterId: return "surface.diffuse_transmitter";
        case kSurfaceRpvId: return "surface.rpv";
        case kSurfaceWaterId: return "surface.water";
        default: return "";
    }
}

// Turns the scene's traits into one program in two steps: contradictory combinations are refused
// first, then the first matching branch decides. The returned index is both the row in
// kOpticalProgramFiles and the offset of the pipeline's slot.
OpticalProgram select_optical_program(const OpticalProgramChoice& c) {
    if (c.constant && c.tabulated) throw std::invalid_argument("Vulkan optical pipeline profile is ambiguous");
    if (c.profile == backend::kFieldKindState && (c.constant || c.tabulated)) {
        throw std::invalid_argument("Vulkan StateField pipeline profile is ambiguous");
    }
    // A state profile skips the workflow check, since its one program is chosen without looking at
    // the workflow. Any other surface scene must be an optical or a thermal surface workflow.
    if (!c.turbid && c.profile != backend::kFieldKindState) {
        if (c.workflow != backend::kFieldWorkflowOpticalSurface &&
            c.workflow != backend::kFieldWorkflowThermalSurface) {
            backend::throw_field_program_mismatch(std::string("Vulkan backward surface pipeline received workflow '") +
                                                  backend::field_workflow_name(c.workflow) + "'");
        }
    } else if (c.turbid && (c.constant || c.tabulated)) {
        throw std::invalid_argument("Vulkan Turbid optical pipeline has no surface-only profile");
    }
    // This is false for turbid scenes and state profiles even when the workflow is thermal,
    // because neither has a separate thermal program in the table.
    const bool thermal =
        !c.turbid && c.profile != backend::kFieldKindState && c.workflow == backend::kFieldWorkflowThermalSurface;
    const bool reflected = c.workflow == backend::kFieldWorkflowOpticalSurface;
    int32_t index = 10;
    // The order of the branches matters. A homogeneous medium wins over everything else, then
    // turbid, then the state profile, and the surface programs come last. For example, a tabulated
    // thermal surface passes the first five tests and gets index 7, while a constant optical
    // surface falls through to index 10.
    if (c.homogeneous) {
        index = 0;
    } else if (c.turbid && reflected && c.profile == backend::kFieldKindSampled) {
        index = 1;
    } else if (c.turbid && reflected) {
        index = 2;
    } else if (c.turbid) {
        index = 3;
    } else if (c.profile == backend::kFieldKindState) {
        index = 4;
    } else if (!c.constant && !c.tabulated) {
        index = thermal ? 5 : 6;
    } else if (c.tabulated) {
        index = thermal ? 7 : 8;
    } else {
        index = thermal ? 9 : 10;
    }
    // The entry point follows the turbid flag and not the index, so index 0 can be returned with
    // either entry name.
    return OpticalProgram{index, kOpticalProgramFiles[index], c.turbid ? "backwardOpticalTurbid" : "backwardOptical"};
}

// Gives the name whose shader file is hashed for the program key. Its suffix comes from the
// profile alone, whereas select_optical_program goes by the constant and tabulated flags. The name
// has no extension; simulate_backward appends it.
std::string optical_identity_name(const OpticalProgramChoice& c) {
    const bool reflected = c.workflow == backend::kFieldWorkflowOpticalSurface;
    if (c.homogeneous) return "backward_optical_homogeneous";
    if (c.turbid) {
        if (reflected && c.profile == backend::kFieldKindSampled) return "backward_optical_turbid_reflected_sampled";
        return reflected ? "backward_optical_turbid_reflected" : "backward_optical_turbid";
    }
    if (c.profile == backend::kFieldKindState) return "backward_optical_state";
    const char* suffix = c.profile == backend::kFieldKindConstant  ? "_constant"
                         : c.profile == backend::kFieldKindSampled ? "_sampled"
                                                                   : "";
    const bool thermal = c.workflow == backend::kFieldWorkflowThermalSurface;
    return std::string(thermal ? "backward_optical_thermal" : "backward_optical") + suffix;
}

// Sizes the work so that a submit holds about BACKWARD_SUBMIT_PATH_STATES path states, counting
// one state per sample, band group and pixel. With 16 samples a pass, 5 bands and a width of 1000,
// a row costs 16 * 2 * 1000 = 32,000 states.
BackwardBatchPlan plan_backward_batches(int32_t spp, int32_t bands, int32_t width, int32_t height) {
    BackwardBatchPlan plan;
    plan.pass_samples = std::min(spp, BACKWARD_PASS_SAMPLES);
    // Bands are traced four at a time, so the count is rounded up: 4 bands make one group and 5
    // make two, the second partly filled.
    plan.band_groups = (bands + 3) / 4;
    // The product is taken in 64 bits because samples, groups and width can together exceed 32
    // bits. The minimum of 1 keeps the division below defined when a factor is zero.
    const int64_t per_row = std::max<int64_t>(1, int64_t{plan.pass_samples} * plan.band_groups * width);
    // One row is the least even when that row alone is above the budget, since a submit of no rows
    // would never advance through the image.
    plan.rows_per_submit =
        static_cast<int32_t>(std::max<int64_t>(1, std::min<int64_t>(height, BACKWARD_SUBMIT_PATH_STATES / per_row)));
    return plan;
}

int32_t rows_within_range(const BackwardBatchPlan& plan, int32_t width, uint64_t bytes_per_state, uint32_t limit) {
    // Lowers the planned rows until their path states fit in `limit` bytes. With 16 samples, 2
    // groups, a width of 1000 and 32 bytes a state, a row takes 1,024,000 bytes, so a limit of
    // 134,217,728 allows 131 rows. The result is still 1 when a single row is too large;
    // check_output_range then refuses the image.
    const uint64_t row_bytes = std::max<uint64_t>(
        1, uint64_t(plan.pass_samples) * uint64_t(plan.band_groups) * uint64_t(width) * bytes_per_state);
    return static_cast<int32_t>(std::max<uint64_t>(1, std::min<uint64_t>(plan.rows_per_submit, limit / row_bytes)));
}

float pixel_standard_error(float squared_deviations, int32_t spp) {
    // The sum of squared deviations and the sample count are enough here, which is why the
    // readback fetches the deviations and leaves the mean on the device.
    return static_cast<float>(standard_error_of_deviations(squared_deviations, spp));
}

void check_output_range(const char* output, uint64_t bytes, uint32_t limit) {
    // Vulkan limits how much of a storage buffer one descriptor may cover, and each output is
    // bound through a single descriptor. A size equal to the limit still passes. The message names
    // the output so that the user knows which one to drop or shrink.
    if (bytes > limit) {
        throw std::runtime_error(std::string("Vulkan: ") + output + " output of " + std::to_string(bytes) +
                                 " bytes is above the device's maxStorageBufferRange of " + std::to_string(limit) +
                                 " bytes");
    }
}

DispatchGrid wavefront_grid(uint64_t items) {
    // Rounds up so that a partial group still runs: 64 items need 1 group, 65 need 2, and 0 items
    // need none.
    const uint64_t groups = (items + kWavefrontWorkgroupSize - 1) / kWavefrontWorkgroupSize;
    // The count is tested before the cast, which would otherwise drop the high bits and dispatch
    // too few groups without a sign of it.
    if (groups > std::numeric_limits<uint32_t>::max()) {
        throw std::overflow_error("Vulkan wavefront workgroup count exceeds native device indexing");
    }
    return dispatch_grid(static_cast<uint32_t>(groups));
}

// --- Pipelines ----------------------------------------------------------------------------------

PipelineFamily VulkanSceneManager::optical_family_view() const {
    // Copies the shared layout handles out of the pipeline table, which goes on owning them. The
    // handles exist once ensure_optical_pipeline has run, so the view is taken after the pipelines
    // are in place.
    PipelineFamily family;
    family.set_layout = pipeline_handles_.set_layout(kOpticalSetLayoutSlot);
    family.pipeline_layout = pipeline_handles_.pipeline_layout(kOpticalPipelineLayoutSlot);
    return family;
}

void VulkanSceneManager::ensure_optical_pipeline(uint64_t pipeline_index, bool turbid, bool constant, bool tabulated,
                                                 uint8_t workflow, uint8_t profile, bool homogeneous) {
    // The optical family has a single pipeline set, so 0 is the one index accepted.
    if (pipeline_index != 0) throw std::out_of_range("Vulkan optical pipeline index is invalid");
    const OpticalProgram program =
        select_optical_program(OpticalProgramChoice{turbid, constant, tabulated, workflow, profile, homogeneous});
    // The layouts are made along with the first optical pipeline and reused by the later ones.
    // Both are stored together, so testing the set layout's slot covers the pipeline layout as
    // well.
    if (pipeline_handles_.empty(kOpticalSetLayoutSlot)) {
        PipelineFamily family;
        create_family_layouts(*context_, family, "optical", kOpticalLayoutShape);
        pipeline_handles_.set(kOpticalSetLayoutSlot, family.set_layout);
        pipeline_handles_.set(kOpticalPipelineLayoutSlot, family.pipeline_layout);
    }
    const size_t slot = kOpticalProgramSlot + static_cast<size_t>(program.index);
    // A pipeline is built once per program and kept. A scene that changes from constant to
    // textured materials builds a second one and can return to the first at no cost.
    if (!pipeline_handles_.empty(slot)) return;
    const bool timing = timing_diagnostics();
    const auto start = std::chrono::steady_clock::now();
    // std::endl flushes the stream, so the name of the program is already visible while a slow
    // shader compilation is still running.
    if (timing) std::cerr << "ORVIK Vulkan timing: optical pipeline create begin " << program.file << std::endl;
    const VkPipeline pipeline = create_compute_pipeline(*context_, program_path(trace_shader_, program.file),
                                                        kOpticalLayoutShape, program.entry, "optical");
    if (timing) {
        std::cerr << "ORVIK Vulkan timing: optical pipeline create end " << seconds_since(start) << " s" << std::endl;
    }
    pipeline_handles_.set(slot, pipeline);
}

void VulkanSceneManager::ensure_optical_wavefront_pipelines(bool diffuse) {
    // Pipelines are created against the shared layout shape, and the layouts come from
    // ensure_optical_pipeline. Calling this first is an error in the calling order, hence
    // logic_error and not a complaint about the scene.
    if (pipeline_handles_.empty(kOpticalPipelineLayoutSlot)) {
        throw std::logic_error("Vulkan optical descriptor layout must exist before wavefront pipeline creation");
    }
    const struct {
        size_t slot;
        const char* file;
        const char* entry;
    } stages[] = {{diffuse ? kWavefrontDiffuseTraceSlot : kWavefrontTraceSlot,
                   diffuse ? kWavefrontDiffuseTraceFile : kWavefrontTraceFile, "wavefrontOpticalTrace"},
                  {kWavefrontResolveSlot, kWavefrontResolveFile, "wavefrontOpticalResolve"}};
    for (const auto& stage : stages) {
        // The resolve stage is common to both variants, so after one variant has been built,
        // asking for the other creates just its trace pipeline.
        if (!pipeline_handles_.empty(stage.slot)) continue;
        pipeline_handles_.set(
            stage.slot, create_compute_pipeline(*context_, program_path(trace_shader_, stage.file), kOpticalLayoutShape,
                                                stage.entry, "optical wavefront"));
    }
}

// --- The image ----------------------------------------------------------------------------------

void VulkanSceneManager::simulate_backward(OpticalBackwardResult& result, int32_t spp, int32_t max_depth,
                                           const OpticalOutputSelection& outputs, ProgressCallback progress) {
    // The scene is pinned while the image runs: read it through the const view.
    const SceneDescription& scene = *this;
    // 1. Preconditions, in order.
    if (!is_built()) throw std::runtime_error("Vulkan: build the scene before simulating an image");
    const SensorDescription& sensor_settings = sensor();
    const int32_t type = sensor_settings.type;
    if (type != sensor_orthographic && type != sensor_perspective && type != sensor_pushbroom &&
        type != sensor_fisheye && type != sensor_radiometer_cone) {
        throw std::runtime_error(
            "Vulkan optical prototype supports orthographic, perspective, pushbroom, and fisheye sensors");
    }
    if (!sensor_image_size_positive(sensor_settings)) {
        throw std::invalid_argument("Vulkan: sensor image dimensions must be positive");
    }
    // Written as a negated comparison so that a NaN field of view is refused too. Orthographic and
    // cone sensors are left out of this test.
    if ((type == sensor_perspective || type == sensor_pushbroom || type == sensor_fisheye) &&
        !(sensor_settings.fov > 0.0f)) {
        throw std::invalid_argument("Vulkan: sensor field of view must be positive");
    }
    if (!sensor_extent_positive(sensor_settings)) {
        throw std::invalid_argument("Vulkan: orthographic sensor extent must be positive");
    }
    const int32_t bands = num_bands();
    if (bands < 1) throw std::invalid_argument("Vulkan: number of bands must be positive");
    if (spp < 1) throw std::invalid_argument("Vulkan: samples per pixel must be positive");
    if (max_depth < 1) throw std::invalid_argument("Vulkan: maximum path depth must be positive");
    if (scene.materials().table().materials().empty())
        throw std::runtime_error("Vulkan: scene has no optical materials");
    if (scene.materials().spectral_parameters().values().empty()) {
        throw std::runtime_error("Vulkan: spectral parameter buffer is empty");
    }
    // The refresh comes ahead of native_scene and tables(), so the requirements and the table view
    // t are both taken from the refreshed state. Nearly all checks and uploads below read the
    // scene through t.
    refresh_primitive_tables();
    const NativeFieldScene native_scene(*this);
    const backend::FieldProgramRequirements native =
        scene.field_program_state().native_requirements(native_scene.data());
    const SceneTables t = tables();
    const int64_t wavelengths = t.compiled.band_wavelength_count;
    // The wavelengths are uploaded as a list behind the spectral parameters. A scene that depends
    // on them therefore needs exactly one for each band.
    if (scene.primitive_inputs().thermal_mode() && wavelengths != bands) {
        throw std::invalid_argument("Vulkan: thermal mode requires one wavelength per band");
    }
    if (t.compiled.textures.resource_count > 0 && wavelengths != bands) {
        throw std::invalid_argument("Vulkan: texture Fields require one physical wavelength per simulation band");
    }
    const int32_t sif_normal_row =
        t.process_field_rows[static_cast<size_t>(turbid::ProcessStateFieldSlotId::sif_normal_face)];
    const int32_t sif_reverse_row =
        t.process_field_rows[static_cast<size_t>(turbid::ProcessStateFieldSlotId::sif_reverse_face)];
    // A negative row means that no such field is bound, and the band count then does not matter.
    if (sif_normal_row >= 0 && t.sif_bands != bands) {
        throw std::invalid_argument("Vulkan: primitive SIF band count must match the simulation bands");
    }
    const int64_t param_count = t.spectral_param_count;
    // Tests that a block of `count` values lies wholly inside the spectral buffer, in 64 bits so
    // that large offsets do not wrap. With 100 values and 4 bands, offset 96 passes and 97 fails.
    // A negative offset fails too, so optional tables have their sign tested first.
    const auto within = [&](int64_t offset, int64_t count) { return offset >= 0 && offset + count <= param_count; };
    if (!within(t.emitter.spectral_offset, bands)) {
        throw std::out_of_range("Vulkan: sun spectrum is outside the spectral parameter buffer");
    }
    // A negative sky offset means that this sky table is absent, so it skips the range test. The
    // sun spectrum above has no such case and must be present.
    if (t.sky.isotropic_offset >= 0 && !within(t.sky.isotropic_offset, bands)) {
        throw std::out_of_range("Vulkan: sky spectrum is outside the spectral parameter buffer");
    }
    if (t.sky.hosek_wilkie_offset >= 0 && !within(t.sky.hosek_wilkie_offset, int64_t{10} * bands)) {
        throw std::out_of_range("Vulkan: Hosek-Wilkie coefficients are outside the spectral parameter buffer");
    }
    if (t.sky.directional_offset >= 0 && !within(t.sky.directional_offset, int64_t{512} * bands)) {
        throw std::out_of_range("Vulkan: directional sky table is outside the spectral parameter buffer");
    }
    // The programs read a homogeneous medium's four spectral blocks and index
    // the medium table through the material map without further checks.
    for (int32_t m = 0; m < t.medium_count; ++m) {
        if (t.media[m].medium_kind == kMediumKindHomogeneous &&
            !within(t.media[m].homogeneous_spectral_offset, int64_t{4} * bands)) {
            throw std::out_of_range("Vulkan: homogeneous medium spectrum is outside the spectral parameter buffer");
        }
    }
    for (int32_t k = 0; k < t.material_medium_id_count; ++k) {
        // Negative ids pass, as they mark a material without a medium. An id at or above
        // medium_count would have the shader read beyond the medium table.
        if (t.material_medium_ids[k] >= t.medium_count) {
            throw std::out_of_range("Vulkan: material medium index is outside the medium table");
        }
    }

    // 2. Scene packing: every mesh has normals and a material this program shades.
    const std::vector<SceneMaterial>& material_list = scene.materials().table().materials();
    for (int32_t m = 0; m < t.mesh_count; ++m) {
        const MeshTable& mesh = t.meshes[m];
        // Normals are read per vertex, so a mesh without them, or without vertices, cannot be
        // packed.
        if (mesh.normals == nullptr || mesh.vertex_count < 1) {
            throw std::runtime_error("Vulkan optical prototype requires one normal per vertex");
        }
        if (mesh.material_id < 0 || static_cast<size_t>(mesh.material_id) >= material_list.size()) {
            throw std::out_of_range("Vulkan: mesh material id is outside the material table");
        }
        const SceneMaterial& material = material_list[static_cast<size_t>(mesh.material_id)];
        bool supported =
            material.type == kMaterialRegisteredSurface && !surface_model_name(material.surface_model_id).empty();
        if (material.type == kMaterialMediumBoundary) {
            // The id table may be shorter than the material list; a material past its end counts
            // as having no medium.
            const int32_t medium =
                mesh.material_id < t.material_medium_id_count ? t.material_medium_ids[mesh.material_id] : -1;
            // A boundary surface has no surface model of its own, so its medium decides. Kind 1 is
            // accepted, the same kind that sets `homogeneous` further down.
            supported = medium >= 0 && medium < t.medium_count && t.media[medium].medium_kind == 1;
        }
        if (!supported) throw std::runtime_error("Vulkan optical transport does not support this surface property");
        // A material owns one run of values per parameter slot, each as long as the band count: 3
        // slots and 5 bands need 15 values from its offset on.
        if (!within(material.spectral_offset, int64_t{material.parameter_slot_count} * bands)) {
            throw std::out_of_range("Vulkan: material spectrum is outside the spectral parameter buffer");
        }
    }
    // The scene check refuses what none of the checks above covers.
    scene.check_settings();
    const BackwardImageShape shape = check(BackwardImageRequest{spp, max_depth, kRouletteDepth, 0, outputs}, t);
    OpticalGeometryRecords geometry = pack_optical_geometry(t);

    // 3. Resident Turbid observation fields (held until the call ends).
    const ObservationTables observation = collect_observation_fields(bands);

    // 4. Result initialisation.
    result = OpticalBackwardResult{};
    // The checks above throw before the result is reset, so a refused call leaves the caller's
    // earlier result as it was.
    result.width = shape.width;
    result.height = shape.height;
    result.bands = bands;
    result.execution.backend = kNativeBackendVulkan;
    result.execution.workflow = kNativeWorkflowOpticalBackward;
    result.execution.executor = kOpticalExecutor;
    result.execution.native = true;

    // 5. Program selection.
    bool homogeneous = false;
    for (int32_t i = 0; i < t.medium_count; ++i) homogeneous = homogeneous || t.media[i].medium_kind == 1;
    // Both tables are needed: media that no material refers to do not make a scene turbid.
    const bool turbid = t.medium_count > 0 && t.material_medium_id_count > 0;
    const bool state_fields = t.compiled.state_fields.resource_count > 0;
    const bool textures = t.compiled.textures.resource_count > 0;
    const bool constant = !textures && !state_fields;
    bool rgb_textures = false;
    for (int32_t i = 0; i < t.compiled.textures.resource_count; ++i) {
        rgb_textures = rgb_textures || t.compiled.textures.resources[i].encoding == 1;
    }
    // This comes down to having textures, none of them with encoding 1. State fields alone leave
    // both constant and tabulated false, as does a single texture of encoding 1, and the choice
    // then falls to the general or the state program.
    const bool tabulated = !constant && !(!textures && state_fields) && !rgb_textures;
    uint8_t profile = native.profile;
    // A profile of constant does not account for the state fields present, so it is raised to the
    // state profile, which selects the program that reads them.
    if (state_fields && profile == backend::kFieldKindConstant) profile = backend::kFieldKindState;
    const backend::FieldProgramRequirements& compiler = compiler_field_requirements();
    const uint8_t workflow = compiler.workflow;
    const bool thermal =
        !turbid && workflow == backend::kFieldWorkflowThermalSurface && profile != backend::kFieldKindState;
    // The surface flags are masked for turbid scenes because select_optical_program refuses turbid
    // together with either of them. Selecting here, before any buffer is touched, lets a
    // contradictory scene fail early.
    const OpticalProgramChoice choice{turbid,  constant && !turbid, tabulated && !turbid, workflow,
                                      profile, homogeneous};
    const OpticalProgram program = select_optical_program(choice);
    const bool sided_sif_fields = sif_normal_row >= 0 && sif_reverse_row >= 0;
    const bool any_output = outputs.standard_error || outputs.event_aov || outputs.scattering_order;
    // The wavefront programs handle the plain case: constant surfaces under optical emission, with
    // no terrain following, repetition, extra outputs or two-sided SIF fields. If one condition
    // fails, the ray-query program chosen above traces the image. Code that adds a feature to the
    // latter must add its exclusion here.
    const bool wavefront = !turbid && !thermal && constant && t.emission_mode == EmissionMode::optical &&
                           !terrain_following() && t.repetition.num_repetitions <= 0 && !any_output &&
                           !sided_sif_fields;
    // All materials in the table count, including those no mesh uses, so one RPV or water entry
    // selects the general trace. The list is known to be non-empty by now, so true cannot result
    // from an empty table.
    bool diffuse = true;
    for (const SceneMaterial& m : material_list) {
        diffuse = diffuse && (m.surface_model_id == builtin_surface_model_id("surface.lambertian") ||
                              m.surface_model_id == builtin_surface_model_id("surface.diffuse_transmitter"));
    }

    // 6. Batching; wavefront path states of a submit stay within one descriptor's range.
    VkPhysicalDeviceProperties properties;
    vkGetPhysicalDeviceProperties(context_->physical_device, &properties);
    const uint32_t range_limit = properties.limits.maxStorageBufferRange;
    BackwardBatchPlan plan = plan_backward_batches(spp, bands, shape.width, shape.height);
    // The budget of plan_backward_batches counts states and not bytes, so a device with a small
    // descriptor range may need fewer rows. Buffers for path states exist in the wavefront case
    // alone.
    if (wavefront) plan.rows_per_submit = rows_within_range(plan, shape.width, kPathStateBytes, range_limit);
    const uint64_t submit_pixels = uint64_t(shape.width) * uint64_t(plan.rows_per_submit);
    // Sized for the largest submit, since the same scratch buffers serve all of them. A width of
    // 1000, 131 rows and 2 band groups give 262,000 entries.
    const uint64_t group_pixels = submit_pixels * uint64_t(plan.band_groups);
    const uint64_t elements = shape.elements;
    const uint64_t image_bytes = elements * sizeof(float);
    const int32_t order_planes = outputs.scattering_order ? outputs.max_output_order + 2 : 0;
    // With a homogeneous medium the device keeps one more plane behind the order planes. For
    // max_output_order = 3 that is 5 planes, or 6 with the medium; the readback takes just the
    // first 5.
    const uint64_t order_bytes = (uint64_t(order_planes) + (homogeneous ? 1 : 0)) * image_bytes;
    const uint64_t path_state_bytes = wavefront ? uint64_t(plan.pass_samples) * group_pixels * kPathStateBytes : 0;
    // The sizes are tested before the host or the device allocates anything for them, so an image
    // that is too large fails with a clear message and not with an allocation error.
    check_output_range("radiance", image_bytes, range_limit);
    if (outputs.standard_error) check_output_range("standard_error", image_bytes, range_limit);
    if (outputs.event_aov) check_output_range("event_aov", kEventComponentCount * image_bytes, range_limit);
    if (outputs.scattering_order) check_output_range("scattering_order", order_bytes, range_limit);
    check_output_range("wavefront path state", path_state_bytes, range_limit);
    // The image is allocated only once the device can hold it.
    result.radiance.assign(shape.elements, 0.0f);

    // 7. Buffers and uploads.
    if (!optical_buffers_) optical_buffers_ = std::make_unique<OpticalBuffers>();
    auto& slots = optical_buffers_->slots;
    // Cached buffers outlive a call, so those of outputs no longer wanted are released here. Their
    // slots are empty from then on, and the descriptor set must bind something else in their
    // place.
    if (!outputs.standard_error) {
        slots[kOpticalErrorMean].reset();
        slots[kOpticalErrorDeviations].reset();
    }
    if (!outputs.event_aov) slots[kOpticalEvents].reset();
    if (!outputs.scattering_order) slots[kOpticalOrders].reset();
    if (!wavefront) slots[kOpticalPathStates].reset();
    const VulkanContext& context = *context_;
    // Each binding covers just the rows uploaded: the programs take row
    // counts from their bindings' lengths, and a cached buffer may be larger.
    std::array<VkDeviceSize, OpticalBuffers::slot_count> row_bytes{};
    // Uploads a table and notes the bytes it really fills, which `whole` later uses as the bound
    // range. An empty table is noted as one row, because a descriptor range of zero is not
    // allowed.
    const auto upload = [&](size_t slot, const auto& rows) {
        using Row = typename std::decay_t<decltype(rows)>::value_type;
        upload_cached_rows(slots[slot], context, rows);
        row_bytes[slot] = sizeof(Row) * std::max<size_t>(rows.size(), 1);
    };
    upload(kOpticalPositions, std::move(geometry.positions));
    upload(kOpticalNormals, std::move(geometry.normals));
    upload(kOpticalTexcoords, std::move(geometry.texcoords));
    upload(kOpticalTriangles, std::move(geometry.triangles));
    upload(kOpticalMeshes, std::move(geometry.meshes));
    upload(kOpticalInstances, std::move(geometry.instances));
    std::vector<BackwardOpticalMaterialRecord> material_records;
    for (const SceneMaterial& m : material_list) material_records.push_back(pack_backward_optical_material(m));
    upload(kOpticalMaterials, std::move(material_records));
    std::vector<float> spectral = copy_of(t.spectral_params, t.spectral_param_count);
    // The band wavelengths share the buffer with the spectral parameters and start right behind
    // them. With 100 parameters the first wavelength is at index 100, which the shader finds from
    // spectral_param_count; nothing may be appended between the two.
    spectral.insert(spectral.end(), t.compiled.band_wavelengths_nm,
                    t.compiled.band_wavelengths_nm + std::max<int64_t>(wavelengths, 0));
    upload(kOpticalSpectral, std::move(spectral));
    auto [fields, closures] =
        pack_property_and_surface_records(scene.materials().property_fields(), scene.materials().surface_closures());
    upload(kOpticalPropertyFields, std::move(fields));
    upload(kOpticalSurfaceClosures, std::move(closures));
    upload(kOpticalThermalClosures, pack_thermal_closure_records(scene.materials().thermal_closures()));
    upload(kOpticalTextures, pack_texture_records(scene.materials().textures()));
    upload(kOpticalTexels, copy_texture_texels(scene.materials().textures()));
    upload(kOpticalTextureWavelengths, copy_of(t.compiled.textures.wavelengths, t.compiled.textures.wavelength_count));
    upload(kOpticalStateFieldRows,
           pack_state_field_rows(t.compiled.state_fields.resources, t.compiled.state_fields.resource_count));
    upload(kOpticalStateFieldValues, copy_of(t.compiled.state_fields.values, t.compiled.state_fields.value_count));
    upload(kOpticalResourceIds, std::vector<int32_t>(std::begin(t.process_field_rows), std::end(t.process_field_rows)));

    // Zero-initialised, so a member that is set under a condition, such as sun_direction, has a
    // defined value. The row and sample members are filled in later for each submit.
    BackwardOpticalParams params{};
    params.width = shape.width;
    params.height = shape.height;
    params.bands = bands;
    params.ortho_width = sensor_settings.ortho_width;
    params.ortho_height = sensor_settings.ortho_height;
    params.fov = sensor_settings.fov;
    // The integer's bits are carried unchanged in a float member. An ordinary conversion would
    // alter the bit pattern that the shader gets.
    params.sensor_word = std::bit_cast<float>(sensor_settings.reserved0[1]);
    params.sensor_type = type;
    params.projection_type = sensor_settings.projection_type;
    params.terrain_following = terrain_following() ? 1u : 0u;
    params.directional_sky_offset = t.sky.directional_offset;
    std::copy(std::begin(sensor_settings.cam_xform), std::end(sensor_settings.cam_xform), params.camera_transform);
    // A sun that was never given a direction lights nothing.
    const float* sun = t.emitter.direction;
    const float sun_length = std::sqrt(sun[0] * sun[0] + sun[1] * sun[1] + sun[2] * sun[2]);
    // Dividing by a zero or non-finite length would put NaN into every sun term. The direction
    // then stays (0, 0, 0); otherwise it is scaled to unit length, (0, 0, 2) becoming (0, 0, 1).
    if (sun_length > 0.0f && std::isfinite(sun_length)) {
        params.sun_direction = make_float4(sun[0] / sun_length, sun[1] / sun_length, sun[2] / sun_length, 0.0f);
    }
    params.hosek_wilkie_sun =
        make_float4(t.sky.hw_sun_direction[0], t.sky.hw_sun_direction[1], t.sky.hw_sun_direction[2], 0.0f);
    params.scene_x_size = t.repetition.scene_x_size;
    params.scene_y_size = t.repetition.scene_y_size;
    params.top_height = t.bounds_max[2];
    params.bottom_height = t.bounds_min[2];
    params.num_repetitions = static_cast<float>(t.repetition.num_repetitions);
    params.emission_mode = static_cast<uint32_t>(t.emission_mode);
    params.spectral_param_count = static_cast<int32_t>(param_count);
    params.has_primitive_temperatures = t.primitive_temperature_count > 0 ? 1u : 0u;
    params.matrix_set_id = t.fluorescence_matrix_set_id;
    params.sided_sif_fields = sided_sif_fields ? 1u : 0u;
    params.primitive_count = t.primitive_count;
    params.band_count = bands;
    const InstanceThermalView& thermal_state = t.instance_thermal;
    const bool instance_thermal = thermal_state.count > 0;
    // An absent table is still bound with one row, so its length does not tell the shader that it
    // is missing. These flags do, and they must agree with the uploads below.
    params.input_flags = (instance_thermal ? BACKWARD_INPUT_INSTANCE_THERMAL : 0u) |
                         (t.instance_sif.base_count > 0 ? BACKWARD_INPUT_INSTANCE_SIF : 0u) |
                         (t.sided_sif_spectrum_count > 0 ? BACKWARD_INPUT_PRIMITIVE_SIF : 0u) |
                         (observation.bound() ? BACKWARD_INPUT_OBSERVATION_FIELD : 0u);
    params.sun_offset = t.emitter.spectral_offset;
    params.sky_offset = t.sky.isotropic_offset;
    params.max_depth = max_depth;
    params.hosek_wilkie_offset = t.sky.hosek_wilkie_offset;
    params.spp = spp;
    params.rr_depth = kRouletteDepth;
    params.medium_count = t.medium_count;
    params.medium_index_count = t.material_medium_id_count;
    params.output_flags = (outputs.standard_error ? BACKWARD_OUTPUT_STANDARD_ERROR : 0u) |
                          (outputs.event_aov ? BACKWARD_OUTPUT_EVENT_AOV : 0u) |
                          (outputs.scattering_order ? BACKWARD_OUTPUT_SCATTERING_ORDER : 0u);
    params.max_output_order = outputs.max_output_order;
    params.order_planes = order_planes;
    params.homogeneous_orders = outputs.scattering_order && homogeneous ? 1u : 0u;
    Buffer& params_buffer = reserve_cached_buffer(slots[kOpticalParams], context, sizeof(params), kStorageUsage);
    // Makes the buffer valid for binding. The same block is uploaded again before each submit with
    // that submit's rows and samples.
    params_buffer.upload(&params, sizeof(params), 0);

    std::vector<int32_t> offsets(geometry.instance_primitive_offsets);
    upload(kOpticalOffsets, std::move(offsets));
    upload(kOpticalTemperatures, copy_of(t.primitive_temperatures, t.primitive_temperature_count));
    upload(kOpticalSif, copy_of(t.sided_sif_spectra, t.sided_sif_spectrum_count));
    upload(kOpticalMedia, copy_of(t.media, t.medium_count));
    std::vector<int32_t> medium_ids = copy_of(t.material_medium_ids, t.material_medium_id_count);
    // Without ids the single row bound holds -1, meaning no medium. A zero there would read as a
    // reference to medium 0.
    if (medium_ids.empty()) medium_ids.push_back(-1);
    upload(kOpticalMediumIndices, std::move(medium_ids));
    // The pointers are read when instances carry thermal state and not otherwise; an empty vector
    // stands for an absent table.
    const auto instance_array = [&](const float* values) {
        return instance_thermal ? copy_of(values, thermal_state.count) : std::vector<float>{};
    };
    upload(kOpticalThermalSunlit, instance_array(thermal_state.temperature_sunlit_k));
    upload(kOpticalThermalShaded, instance_array(thermal_state.temperature_shaded_k));
    upload(kOpticalThermalFraction, instance_array(thermal_state.sunlit_fraction));
    upload(kOpticalThermalEmissivity, instance_array(thermal_state.emissivity));
    upload(kOpticalInstanceSif, copy_of(t.instance_sif.base, t.instance_sif.base_count));
    // One word in which the shaders report errors. It is cleared for each image so that a failure
    // in an earlier one is not reported again.
    zeroed_table(slots[kOpticalStatus], context, sizeof(uint32_t));
    // These outputs are built up over the passes of an image, so they have to start from zero.
    if (outputs.standard_error) {
        zeroed_table(slots[kOpticalErrorMean], context, image_bytes);
        zeroed_table(slots[kOpticalErrorDeviations], context, image_bytes);
    }
    if (outputs.event_aov) zeroed_table(slots[kOpticalEvents], context, kEventComponentCount * image_bytes);
    if (outputs.scattering_order) zeroed_table(slots[kOpticalOrders], context, order_bytes);
    // Scratch is left uncleared, unlike the outputs, and has one entry of 32 or 16 bytes for each
    // pixel and band group of the largest submit. For 262,000 entries the first buffer takes
    // 8,384,000 bytes.
    reserve_cached_buffer(slots[kOpticalScratch0], context, group_pixels * 32, kStorageUsage);
    reserve_cached_buffer(slots[kOpticalScratch1], context, group_pixels * 16, kStorageUsage);
    reserve_cached_buffer(slots[kOpticalScratch2], context, group_pixels * 16, kStorageUsage);
    reserve_cached_buffer(slots[kOpticalScratch3], context, group_pixels * 16, kStorageUsage);
    if (wavefront) reserve_cached_buffer(slots[kOpticalPathStates], context, path_state_bytes, kStorageUsage);
    Buffer& radiance =
        reserve_cached_buffer(slots[kOpticalRadiance], context, image_bytes,
                              kStorageUsage | VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT);
    // The readback buffer is replaced when it is too small and is otherwise kept. It asks for
    // host-cached memory because the CPU reads the whole image from it, and reads from uncached
    // memory are slow.
    if (!slots[kOpticalReadback] || slots[kOpticalReadback]->size < image_bytes) {
        slots[kOpticalReadback] = std::make_unique<Buffer>(
            context, grown_buffer_size(slots[kOpticalReadback] ? slots[kOpticalReadback]->size : 0, image_bytes),
            VK_BUFFER_USAGE_TRANSFER_DST_BIT, kHostCoherentMemory,
            kHostCoherentMemory | VK_MEMORY_PROPERTY_HOST_CACHED_BIT);
    }
    Buffer& readback = *slots[kOpticalReadback];
    // The radiance is cleared by the device with a fill command, unlike the tables that are
    // cleared through mapped memory. The barrier makes the zeros visible to the shaders, which
    // both read and write this buffer.
    context_->immediate_submit([&](VkCommandBuffer cmd) {
        vkCmdFillBuffer(cmd, radiance.buffer, 0, image_bytes, 0);
        record_memory_barrier(cmd, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_ACCESS_TRANSFER_WRITE_BIT,
                              VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT,
                              VK_ACCESS_SHADER_READ_BIT | VK_ACCESS_SHADER_WRITE_BIT);
    });

    // 8. Pipelines and identity.
    const auto jit_start = std::chrono::steady_clock::now();
    // This step must come before the wavefront pipelines even when the wavefront traces the image,
    // as it also creates the layouts they need.
    if (pipeline_handles_.empty(kOpticalProgramSlot + static_cast<size_t>(program.index))) {
        ensure_optical_pipeline(0, choice.turbid, choice.constant, choice.tabulated, workflow, profile, homogeneous);
    }
    if (wavefront) ensure_optical_wavefront_pipelines(diffuse);
    result.execution.pipeline_create_jit_seconds = seconds_since(jit_start);
    if (wavefront) result.execution.executor = kWavefrontExecutor;
    // The digest ties the recorded program key to the shader file's contents, so a rebuilt shader
    // gives a different key under the same name.
    const std::string digest = artifact_sha256(program_path(trace_shader_, optical_identity_name(choice) + ".spv"));
    backend::FieldProgramSelection selection;
    selection.compiler = compiler;
    selection.program =
        backend::make_native_program_key("vulkan", turbid ? "turbid" : "mesh", workflow, profile, bands, digest);
    selection.compiler.check_covered_by(selection.program);
    selection.selected = true;
    record_field_program(result.execution, selection);

    // 9. Descriptor set: tables bind their rows, other buffers whole; unselected outputs bind the radiance.
    const PipelineFamily family = optical_family_view();
    // One binding fewer than the total is a storage buffer: binding 0 holds the acceleration
    // structure, and the buffers follow from binding 1.
    CallDescriptorSet set(context, family, BACKWARD_BINDING_COUNT - 1, true);
    set.write_acceleration_structure(top_level());
    // A slot that did not go through `upload`, such as the parameters, scratch or status, has no
    // row length noted and is bound over its full size.
    const auto whole = [&](size_t slot) {
        return StorageBinding{slots[slot].get(), 0, row_bytes[slot] > 0 ? row_bytes[slot] : VK_WHOLE_SIZE};
    };
    const StorageBinding radiance_binding{&radiance};
    // The slot of an unselected output is empty, yet its binding still needs a valid buffer. The
    // shader goes by output_flags, so the radiance bound there must not be written through that
    // binding.
    const auto optional = [&](size_t slot, bool selected) { return selected ? whole(slot) : radiance_binding; };
    // The position in this list is the binding number, counted from 1, so the order must match the
    // shader's declarations. An entry left out would shift all later ones by one. The 23 here, 6
    // observation fields, 14 tables and the final 2 make 45.
    std::vector<StorageBinding> bindings = {whole(kOpticalPositions),
                                            whole(kOpticalNormals),
                                            whole(kOpticalTriangles),
                                            whole(kOpticalMeshes),
                                            whole(kOpticalInstances),
                                            whole(kOpticalMaterials),
                                            whole(kOpticalSpectral),
                                            radiance_binding,
                                            whole(kOpticalParams),
                                            whole(kOpticalOffsets),
                                            whole(kOpticalTemperatures),
                                            whole(kOpticalSif),
                                            whole(kOpticalMedia),
                                            whole(kOpticalMediumIndices),
                                            optional(kOpticalErrorMean, outputs.standard_error),
                                            optional(kOpticalErrorDeviations, outputs.standard_error),
                                            optional(kOpticalEvents, outputs.event_aov),
                                            optional(kOpticalOrders, outputs.scattering_order),
                                            whole(kOpticalThermalSunlit),
                                            whole(kOpticalThermalShaded),
                                            whole(kOpticalThermalFraction),
                                            whole(kOpticalThermalEmissivity),
                                            whole(kOpticalInstanceSif)};
    // Without a resident observation field the six field bindings take binding 19's buffer.
    for (const Buffer* table : observation.buffers) {
        bindings.push_back(observation.bound() ? StorageBinding{table} : whole(kOpticalThermalSunlit));
    }
    for (size_t slot :
         {kOpticalPropertyFields, kOpticalSurfaceClosures, kOpticalThermalClosures, kOpticalTexcoords, kOpticalTextures,
          kOpticalTexels, kOpticalTextureWavelengths, kOpticalStateFieldRows, kOpticalStateFieldValues,
          kOpticalResourceIds, kOpticalScratch0, kOpticalScratch1, kOpticalScratch2, kOpticalScratch3}) {
        bindings.push_back(whole(slot));
    }
    // Outside the wavefront route the path-state slot is empty, and a scratch buffer keeps the
    // binding valid.
    bindings.push_back(wavefront ? whole(kOpticalPathStates) : whole(kOpticalScratch2));
    bindings.push_back(whole(kOpticalStatus));
    set.write_storage_buffers(1, bindings);

    // 10. Passes of at most 16 samples of every pixel, so that a pixel's
    // sums keep their order however a run is split; each in submits of at
    // most R rows sized by time, with a look for Ctrl-C between submits (also
    // without a progress function: the BRF's images take none).
    const VkPipelineLayout layout = family.pipeline_layout;
    const VkPipeline ray_query = pipeline_handles_.pipeline(kOpticalProgramSlot + static_cast<size_t>(program.index));
    // On the ray-query route these two handles may be null; they are bound solely on the wavefront
    // route.
    const VkPipeline trace = pipeline_handles_.pipeline(diffuse ? kWavefrontDiffuseTraceSlot : kWavefrontTraceSlot);
    const VkPipeline resolve = pipeline_handles_.pipeline(kWavefrontResolveSlot);
    const auto start = std::chrono::steady_clock::now();
    PassSizer rows_sizer = dispatch_pass_sizer(plan.rows_per_submit);
    // With 40 samples and passes of 16, `first` takes the values 0, 16 and 32, and the last pass
    // has 8 samples. A whole pass covers the image before the next begins, so all pixels have the
    // same sample count between passes.
    for (int32_t first = 0; first < spp; first += BACKWARD_PASS_SAMPLES) {
        params.pass_samples = std::min(BACKWARD_PASS_SAMPLES, spp - first);
        params.first_sample = first;
        // The step is params.rows, which the body sets anew each time, so strips can differ in
        // height. The sizer is given the rows still left.
        for (int32_t y = 0; y < shape.height; y += params.rows) {
            // The first submit of an image goes ahead without a poll. Later polls fall between
            // submits, when no command buffer is being recorded.
            if (first > 0 || y > 0) poll_interrupt_between_passes();
            params.first_row = y;
            params.rows = static_cast<int32_t>(rows_sizer.next_pass(shape.height - y));
            // A single parameter buffer serves all submits. Overwriting it here relies on the
            // previous immediate_submit having finished on the device.
            params_buffer.upload(&params, sizeof(params), 0);
            const uint64_t pixels = uint64_t(shape.width) * uint64_t(params.rows);
            context_->immediate_submit([&](VkCommandBuffer cmd) {
                vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, layout, 0, 1, &set.set, 0, nullptr);
                if (!wavefront) {
                    vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, ray_query);
                    // One invocation covers a pixel with all samples and bands of the pass, so the
                    // dispatch depends on width and rows alone: 1000 by 131 pixels take 125 by 17
                    // groups.
                    vkCmdDispatch(cmd, (uint32_t(shape.width) + kRayQueryTile - 1) / kRayQueryTile,
                                  (uint32_t(params.rows) + kRayQueryTile - 1) / kRayQueryTile, 1);
                    return;
                }
                // One item per pixel and sample; the band groups do not multiply the count. For
                // 131,000 pixels and 16 samples that is 2,096,000 items in 32,750 workgroups.
                const DispatchGrid trace_grid = wavefront_grid(pixels * uint64_t(params.pass_samples));
                vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, trace);
                vkCmdDispatch(cmd, trace_grid.x, trace_grid.y, trace_grid.z);
                // The resolve stage reads the path states that the trace stage has just written.
                // Without this barrier the two dispatches could overlap and it would sum
                // unfinished states.
                record_memory_barrier(cmd, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, VK_ACCESS_SHADER_WRITE_BIT,
                                      VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT,
                                      VK_ACCESS_SHADER_READ_BIT | VK_ACCESS_SHADER_WRITE_BIT);
                // Here an item is a pixel and band: 131,000 pixels and 5 bands give 655,000 items,
                // rounded up to 10,235 workgroups.
                const DispatchGrid resolve_grid = wavefront_grid(pixels * uint64_t(bands));
                vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, resolve);
                vkCmdDispatch(cmd, resolve_grid.x, resolve_grid.y, resolve_grid.z);
            });
        }
        // Reported after each full pass over the image and not after each strip, so a run of 40
        // samples reports 16, 32 and 40.
        if (progress) {
            progress(std::min(spp, first + params.pass_samples), spp, static_cast<float>(milliseconds_since(start)));
        }
    }
    // Wall time around the loop, so it includes command recording, interrupt polls and the
    // progress callback as well as the device's work.
    result.execution.dispatch_seconds = seconds_since(start);

    // 11. Readback.
    context_->immediate_submit([&](VkCommandBuffer cmd) {
        // The shader writes are made visible to two readers: the copy below, which takes the
        // radiance, and the host, which reads the status word and the optional outputs straight
        // from their own buffers.
        record_memory_barrier(cmd, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, VK_ACCESS_SHADER_WRITE_BIT,
                              VK_PIPELINE_STAGE_TRANSFER_BIT | VK_PIPELINE_STAGE_HOST_BIT,
                              VK_ACCESS_TRANSFER_READ_BIT | VK_ACCESS_HOST_READ_BIT);
        const VkBufferCopy copy{0, 0, image_bytes};
        vkCmdCopyBuffer(cmd, radiance.buffer, readback.buffer, 1, &copy);
        // A second barrier is needed for the copy's own writes, so that the host sees them in the
        // readback buffer.
        record_memory_barrier(cmd, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_ACCESS_TRANSFER_WRITE_BIT,
                              VK_PIPELINE_STAGE_HOST_BIT, VK_ACCESS_HOST_READ_BIT);
    });
    slots[kOpticalStatus]->download(&result.native_error_flags, sizeof(uint32_t), 0);
    // The status is read before any image data. A non-zero word clears the radiance and returns
    // without throwing, with the other outputs still empty, so callers must look at
    // native_error_flags before they use the result.
    if (result.native_error_flags != 0) {
        result.radiance.clear();
        return;
    }
    readback.download(result.radiance.data(), image_bytes, 0);
    if (outputs.standard_error) {
        // The deviations pass through a temporary array because the caller gets standard errors,
        // computed per element from the total sample count.
        std::vector<float> deviations(elements);
        slots[kOpticalErrorDeviations]->download(deviations.data(), image_bytes, 0);
        result.standard_error.resize(elements);
        for (uint64_t i = 0; i < elements; ++i) result.standard_error[i] = pixel_standard_error(deviations[i], spp);
    }
    if (outputs.event_aov) {
        result.event_aov.resize(kEventComponentCount * elements);
        slots[kOpticalEvents]->download(result.event_aov.data(), kEventComponentCount * image_bytes, 0);
    }
    if (outputs.scattering_order) {
        // The caller is told the number of order planes and gets just those. The extra plane of a
        // homogeneous medium lies behind them in the buffer and is not copied.
        result.orders = order_planes;
        result.scattering_order.resize(uint64_t(order_planes) * elements);
        slots[kOpticalOrders]->download(result.scattering_order.data(), uint64_t(order_planes) * image_bytes, 0);
    }
}

}  // namespace orvik::vulkan
