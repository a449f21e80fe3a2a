// Per-group moments of a Turbid state on the device: the pinned program
// "turbid_state", its pipeline kept in the scene's handle table, and the
// host side that turns its records into TurbidStateGroups.
#pragma once

#include <vulkan/vulkan.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "backends/vulkan/runtime/compute_pipeline.h"
#include "turbid/state_reduction.h"

namespace orvik::vulkan {

class Buffer;
class PipelineHandleTable;
class VulkanContext;

inline constexpr const char* kTurbidStateProgramFile = "turbid_state.spv";
inline constexpr size_t kTurbidStateSetLayoutSlot = 42;
inline constexpr size_t kTurbidStatePipelineLayoutSlot = 43;
inline constexpr size_t kTurbidStatePipelineSlot = 44;

// The grid of `records` (group x field) invocations, 128 per workgroup,
// folded into rows of at most 65,535 workgroups. std::overflow_error "Vulkan
// dispatch workgroup count exceeds native device indexing" past 2^32
// workgroups.
DispatchGrid turbid_state_grid(uint64_t records);

// What one reduction reads: the state's planes, its convergence words and
// the group offsets (u64, groups + 1), with their counts.
struct TurbidStateReductionInput {
    const Buffer* values = nullptr;
    const Buffer* convergence = nullptr;
    const Buffer* group_offsets = nullptr;
    uint32_t sample_count = 0;
    uint32_t group_count = 0;
    std::span<const uint8_t> field_codes;  // TurbidStateField codes, result order
};

// The program's pipeline in slots 42 to 44, made from the pinned artifact at
// path when slot 44 is empty; stored only when every step succeeded.
// std::runtime_error "Vulkan Turbid state: " + step + " failed", or the
// artifact loader's messages.
void ensure_turbid_state_pipeline(const VulkanContext& context, PipelineHandleTable& handles, const std::string& path);

// Binds the pipeline and set, pushes the block, dispatches the grid and
// makes the shader writes visible to the host.
std::function<void(VkCommandBuffer)> record_turbid_state_reduction(VkPipeline pipeline, VkPipelineLayout layout,
                                                                   VkDescriptorSet set, const void* push,
                                                                   DispatchGrid grid);

// One group per group of the input, ids 0, with one moments entry per field
// (variance max(m2 - mean^2, 0) in double). No field or no group makes no
// buffer and dispatches nothing: the groups come back empty. One submission.
std::vector<turbid::TurbidStateGroup> reduce_turbid_state_fields(VulkanContext& context, PipelineHandleTable& handles,
                                                                 const std::string& path,
                                                                 const TurbidStateReductionInput& input);

}  // namespace orvik::vulkan
