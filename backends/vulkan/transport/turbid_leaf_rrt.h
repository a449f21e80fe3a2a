// Turbid leaf reverse transfer on Vulkan for caller-supplied samples: one
// dispatch of turbid_leaf_rrt.spv (VulkanSceneManager::run_turbid_leaf_rrt_gpu),
// the device member of the family whose CPU member is
// backends/cpu/transport/turbid_leaf_rrt.h.
#pragma once

#include <cstdint>
#include <vector>

#include "backends/vulkan/shaders/shared/turbid_leaf_rrt_records.h"
#include "core/execution_record.h"
#include "core/scene/scene_tables.h"

namespace orvik::turbid {
struct TurbidRadiationMediumOptics;
}

namespace orvik::vulkan {

class Buffer;
class VulkanSceneManager;

// Executor and program of the mode.
inline constexpr char kTurbidLeafRrtExecutor[] = "vulkan.ray_query.turbid_leaf_rrt";
inline constexpr char kTurbidLeafRrtProgramFile[] = "turbid_leaf_rrt.spv";
// The benchmarks' variant that counts its ray queries.
inline constexpr char kTurbidLeafRrtCountingProgramFile[] = "turbid_leaf_rrt_counting.spv";
inline constexpr uint32_t kTurbidLeafRrtFieldCapacity = 128;

// The scene's pipeline-handle slots of the mode: set layout, pipeline
// layout, pipeline.
inline constexpr size_t kLeafRrtSetLayoutSlot = 33;
inline constexpr size_t kLeafRrtPipelineLayoutSlot = 34;
inline constexpr size_t kLeafRrtPipelineSlot = 35;

// What the push block holds of one call besides the scene's words.
struct TurbidLeafRrtDispatch {
    uint32_t n_samples = 0;
    uint32_t n_bands = 1;
    uint32_t rays_per_sample = 1;
    uint32_t max_depth = 1;
    uint32_t n_media = 0;
    uint32_t sky_table_count = 0;  // values, 0 when absent
    float sun_dir[3] = {0.0f, 0.0f, 1.0f};  // towards the sun, any non-zero length
    bool thermal_mode = false;
    uint32_t seed = 0;
};

// The slots of TurbidResidentBuffers: the per-sample arrays the unpack pass
// writes, the five transport outputs, the uploaded owner tables, the
// radiation stage's owner optics, band wavelengths and group records.
enum TurbidResidentSlot : size_t {
    kResidentPositions,
    kResidentNormals,
    kResidentSampleMedia,
    kResidentSampleInstances,
    kResidentActiveOffsets,
    kResidentActiveMedia,
    kResidentActiveInstances,
    kResidentTop,
    kResidentBottom,
    kResidentDirectTop,
    kResidentDirectBottom,
    kResidentSunlit,
    kResidentOwnerMedia,
    kResidentOwnerInstances,
    kResidentOwnerActiveOffsets,
    kResidentOwnerActiveMedia,
    kResidentOwnerActiveInstances,
    kResidentOwnerReflectance,
    kResidentOwnerBackReflectance,
    kResidentOwnerTransmittance,
    kResidentOwnerDriverFraction,
    kResidentWavelengths,
    kResidentGroups = 29,
};

// The resident transport's outputs: TurbidResidentBuffers slots 7 to 11,
// laid out as the TurbidLeafRrtResult vectors. Valid until the next call
// that reserves those slots.
struct LeafRrtDeviceOutputs {
    Buffer* top = nullptr;
    Buffer* bottom = nullptr;
    Buffer* direct_top = nullptr;
    Buffer* direct_bottom = nullptr;
    Buffer* sunlit_probability = nullptr;
};

// One call of the resident transport: the domain's resident samples and
// owner offsets, its owners' medium optics, the light and the thermal
// inputs. Host longwave vectors hold one value per instance; any device
// buffer may be absent.
struct ResidentLeafRrtCall {
    const Buffer* samples = nullptr;
    const Buffer* owner_offsets = nullptr;
    const turbid::TurbidRadiationMediumOptics* optics = nullptr;
    uint32_t n_samples = 0;
    uint32_t n_owners = 0;
    std::vector<float> sun_irradiance;
    std::vector<float> sky_diffuse_radiance;
    std::vector<float> sky_directional_table;  // empty or n_bands x 512
    int32_t n_bands = 1;
    int32_t rays_per_sample = 1;
    int32_t max_depth = 1;
    float sun_dir[3] = {0.0f, 0.0f, 1.0f};
    uint32_t seed = 0;
    bool thermal_mode = false;
    const std::vector<float>* instance_lw_radiance = nullptr;
    const std::vector<float>* instance_emissivity = nullptr;
    const Buffer* device_instance_lw_radiance = nullptr;
    const Buffer* device_instance_emissivity = nullptr;
    const Buffer* device_primitive_temperatures = nullptr;
    const Buffer* device_primitive_emissivities = nullptr;
};

// The push block of a dispatch whose grid is groups_x workgroups wide: the
// sun made unit, the scene's material count, repetition and spectral
// parameter count.
TurbidLeafRrtPushConstants turbid_leaf_rrt_push(const TurbidLeafRrtDispatch& dispatch, const SceneTables& tables,
                                                uint32_t groups_x);

// The Field-program check of a finished run and its record: the scene's
// native requirements against the compiler's (the mismatch error when they
// fail or none were set), the key of the program's digest covering them;
// backend vulkan, workflow radiation_field_process, this executor, both
// times -1.
ExecutionRecord turbid_leaf_rrt_execution(const VulkanSceneManager& scene);

}  // namespace orvik::vulkan
