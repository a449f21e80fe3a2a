#include <stdexcept>

#include "backends/vulkan/runtime/buffer.h"
#include "backends/vulkan/scene/scene_manager.h"
#include "backends/vulkan/runtime/shader_files.h"
#include "backends/vulkan/shaders/shared/turbid_kernel_records.h"
#include "backends/vulkan/turbid/turbid_state_kernel.h"
#include "turbid/workflow_words.h"

namespace orvik::vulkan {

turbid::TurbidStateFieldMoments VulkanSceneManager::test_turbid_weighted_reduction(const std::vector<float>& weights,
                                                                                   const std::vector<float>& values) {
    const std::vector<float> planes = backend::make_weighted_reduction_samples(values, weights);
    const auto n = static_cast<uint32_t>(weights.size());
    constexpr VkBufferUsageFlags kStorage = VK_BUFFER_USAGE_STORAGE_BUFFER_BIT;
    Buffer value_buffer(*context_, sizeof(float) * planes.size(), kStorage, kHostCoherentMemory);
    Buffer convergence(*context_, sizeof(uint32_t) * VkDeviceSize{n}, kStorage, kHostCoherentMemory);
    Buffer offsets(*context_, 2 * sizeof(uint64_t), kStorage, kHostCoherentMemory);
    value_buffer.upload(planes.data(), value_buffer.size, 0);
    const std::vector<uint32_t> converged(n, TURBID_STATE_CONVERGED_BOTH);
    convergence.upload(converged.data(), convergence.size, 0);
    const uint64_t group[2] = {0, n};
    offsets.upload(group, sizeof group, 0);

    const uint8_t temperature = static_cast<uint8_t>(turbid::TurbidStateField::temperature);
    TurbidStateReductionInput input;
    input.values = &value_buffer;
    input.convergence = &convergence;
    input.group_offsets = &offsets;
    input.sample_count = n;
    input.group_count = 1;
    input.field_codes = std::span<const uint8_t>(&temperature, 1);
    const std::vector<turbid::TurbidStateGroup> groups = reduce_turbid_state_fields(
        *context_, pipeline_handles_, program_path(trace_shader_, kTurbidStateProgramFile), input);
    return groups.at(0).fields.at(0);
}

}  // namespace orvik::vulkan
