/*
 * Turns a program description into one submission: the scene supplies the cached layouts and
 * pipeline, a descriptor set made for the call binds the buffers from binding 0 in the order they
 * were added, and the caller's callback records the dispatches.
 */
#include "backends/vulkan/processes/process_program.h"

#include "backends/vulkan/runtime/context.h"
#include "backends/vulkan/runtime/shader_files.h"
#include "backends/vulkan/scene/scene_manager.h"

namespace orvik::vulkan {

PipelineFamily ensure_process_pipeline(VulkanSceneManager& scene, const ProcessProgram& program) {
    return scene.ensure_slot_family(program.first_slot, program.label, program.bindings, false, program.push_bytes,
                                    program.file);
}

std::vector<StorageBinding> CallBuffers::bindings() const {
    std::vector<StorageBinding> out;
    for (const Buffer& b : buffers_) out.push_back(StorageBinding{&b});
    return out;
}

DispatchGrid process_grid(uint64_t items, uint32_t group) {
    return DispatchGrid{std::min(workgroup_count(items, group), kMaxDispatchGroupsX), 1, 1};
}

void submit_process_program(VulkanSceneManager& scene, const ProcessProgram& program, const PipelineFamily& family,
                            const CallBuffers& buffers,
                            const std::function<void(VkCommandBuffer, VkDescriptorSet)>& record) {
    VulkanContext& context = scene.context();
    CallDescriptorSet set(context, family, program.bindings, false, program.label);
    set.write_storage_buffers(0, buffers.bindings());
    // The set is a local and the executors read the buffers on return, so the submission must have
    // finished when this call returns.
    context.immediate_submit([&](VkCommandBuffer command_buffer) { record(command_buffer, set.set); });
}

}  // namespace orvik::vulkan
