// Turbid leaf reverse transfer on Vulkan for caller-supplied samples: one
// dispatch of turbid_leaf_rrt.spv (VulkanSceneManager::run_turbid_leaf_rrt_gpu),
// the device member of the family whose CPU member is
// backends/cpu/transport/turbid_leaf_rrt.h.
#pragma once

#include <cstdint>

#include "backends/vulkan/shaders/shared/turbid_leaf_rrt_records.h"
#include "core/execution_record.h"
#include "core/scene/scene_tables.h"

namespace orvik::vulkan {

class VulkanSceneManager;

// Executor and program of the mode.
inline constexpr char kTurbidLeafRrtExecutor[] = "vulkan.ray_query.turbid_leaf_rrt";
inline constexpr char kTurbidLeafRrtProgramFile[] = "turbid_leaf_rrt.spv";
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
