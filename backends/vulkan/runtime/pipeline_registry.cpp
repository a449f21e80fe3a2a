#include "backends/vulkan/runtime/pipeline_registry.h"

#include "core/sha256.h"

namespace orvik::vulkan {

VulkanCreation create_shaped_layouts(VkDevice device, const PipelineLayoutShape& shape,
                                     VkDescriptorSetLayout& set_layout, VkPipelineLayout& pipeline_layout) {
    set_layout = VK_NULL_HANDLE;
    pipeline_layout = VK_NULL_HANDLE;
    std::vector<VkDescriptorSetLayoutBinding> bindings(shape.binding_count);
    for (uint32_t i = 0; i < shape.binding_count; ++i) {
        bindings[i].binding = i;
        bindings[i].descriptorType = (shape.ray_query && i == 0) ? VK_DESCRIPTOR_TYPE_ACCELERATION_STRUCTURE_KHR
                                                                 : VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
        bindings[i].descriptorCount = 1;
        bindings[i].stageFlags = VK_SHADER_STAGE_COMPUTE_BIT;
    }
    VkDescriptorSetLayoutCreateInfo set_info{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO};
    set_info.bindingCount = shape.binding_count;
    set_info.pBindings = bindings.data();
    VkResult result = vkCreateDescriptorSetLayout(device, &set_info, nullptr, &set_layout);
    if (result != VK_SUCCESS) {
        set_layout = VK_NULL_HANDLE;
        return {result, "vkCreateDescriptorSetLayout"};
    }

    const VkPushConstantRange push{VK_SHADER_STAGE_COMPUTE_BIT, 0, shape.push_bytes};
    VkPipelineLayoutCreateInfo layout_info{VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO};
    layout_info.setLayoutCount = 1;
    layout_info.pSetLayouts = &set_layout;
    layout_info.pushConstantRangeCount = shape.push_bytes > 0 ? 1 : 0;
    layout_info.pPushConstantRanges = shape.push_bytes > 0 ? &push : nullptr;
    result = vkCreatePipelineLayout(device, &layout_info, nullptr, &pipeline_layout);
    if (result != VK_SUCCESS) {
        vkDestroyDescriptorSetLayout(device, set_layout, nullptr);
        set_layout = VK_NULL_HANDLE;
        pipeline_layout = VK_NULL_HANDLE;
        return {result, "vkCreatePipelineLayout"};
    }
    return {};
}

VulkanCreation PipelineRegistry::find_or_create(VkDevice device, VkPipelineCache cache,
                                                const std::vector<uint32_t>& code, const char* entry,
                                                std::optional<uint32_t> specialization,
                                                const PipelineLayoutShape& shape, VkPipeline& pipeline) {
    pipeline = VK_NULL_HANDLE;
    // The program is known by its bytes, not its file: a file rewritten
    // between requests is a new program.
    Key key{sha256_digest(code.data(), code.size() * sizeof(uint32_t)), code.size(), entry, specialization, shape};
    // One lock over the compile: two threads asking for one program make it once.
    const std::lock_guard<std::mutex> lock(mutex_);
    if (const auto found = pipelines_.find(key); found != pipelines_.end()) {
        pipeline = found->second;
        return {};
    }

    auto layout = layouts_.find(shape);
    if (layout == layouts_.end()) {
        Layouts made;
        const VulkanCreation created = create_shaped_layouts(device, shape, made.set_layout, made.pipeline_layout);
        if (!created.ok()) return created;
        layout = layouts_.emplace(shape, made).first;
    }

    VkShaderModuleCreateInfo module_info{VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO};
    module_info.codeSize = code.size() * sizeof(uint32_t);
    module_info.pCode = code.data();
    VkShaderModule module = VK_NULL_HANDLE;
    VkResult result = vkCreateShaderModule(device, &module_info, nullptr, &module);
    if (result != VK_SUCCESS) return {result, "vkCreateShaderModule"};

    const VkSpecializationMapEntry constant{0, 0, sizeof(uint32_t)};
    const VkSpecializationInfo constants{1, &constant, sizeof(uint32_t), specialization ? &*specialization : nullptr};
    VkComputePipelineCreateInfo info{VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO};
    info.stage.sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
    info.stage.stage = VK_SHADER_STAGE_COMPUTE_BIT;
    info.stage.module = module;
    info.stage.pName = entry;
    info.stage.pSpecializationInfo = specialization ? &constants : nullptr;
    info.layout = layout->second.pipeline_layout;
    VkPipeline made = VK_NULL_HANDLE;
    result = vkCreateComputePipelines(device, cache, 1, &info, nullptr, &made);
    vkDestroyShaderModule(device, module, nullptr);
    if (result != VK_SUCCESS) return {result, "vkCreateComputePipelines"};
    pipelines_.emplace(std::move(key), made);
    pipeline = made;
    return {};
}

size_t PipelineRegistry::pipeline_count() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return pipelines_.size();
}

void PipelineRegistry::destroy(VkDevice device) noexcept {
    const std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& [key, pipeline] : pipelines_) vkDestroyPipeline(device, pipeline, nullptr);
    for (const auto& [shape, layouts] : layouts_) {
        vkDestroyPipelineLayout(device, layouts.pipeline_layout, nullptr);
        vkDestroyDescriptorSetLayout(device, layouts.set_layout, nullptr);
    }
    pipelines_.clear();
    layouts_.clear();
}

}  // namespace orvik::vulkan
