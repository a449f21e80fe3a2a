#include "backends/vulkan/processes/process_program.h"

#include "backends/vulkan/runtime/context.h"
#include "backends/vulkan/runtime/shader_files.h"
#include "backends/vulkan/scene/scene_manager.h"

namespace orvik::vulkan {

PipelineFamily ensure_process_pipeline(VulkanSceneManager& scene, const ProcessProgram& program) {
    PipelineHandleTable& handles = scene.pipeline_handles();
    const std::size_t set_slot = program.first_slot;
    const std::size_t layout_slot = program.first_slot + 1;
    const std::size_t pipeline_slot = program.first_slot + 2;
    if (handles.empty(set_slot)) {
        PipelineFamily family;
        try {
            create_family_layouts(scene.context(), family, program.label, program.bindings, false, program.push_bytes);
        } catch (...) {
            family.destroy(scene.context().device());
            throw;
        }
        handles.set(set_slot, family.set_layout);
        handles.set(layout_slot, family.pipeline_layout);
    }
    if (handles.empty(pipeline_slot)) {
        handles.set(pipeline_slot,
                    create_compute_pipeline(scene.context(), program_path(scene.trace_shader(), program.file),
                                            handles.pipeline_layout(layout_slot), "main", program.label));
    }
    PipelineFamily family;
    family.set_layout = handles.set_layout(set_slot);
    family.pipeline_layout = handles.pipeline_layout(layout_slot);
    family.pipelines.push_back(handles.pipeline(pipeline_slot));
    return family;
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
    context.immediate_submit([&](VkCommandBuffer command_buffer) { record(command_buffer, set.set); });
}

}  // namespace orvik::vulkan
