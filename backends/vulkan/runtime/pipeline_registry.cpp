/*
 * Builds Vulkan compute pipelines and their layouts on background threads and hands out one handle
 * for equal requests. find_or_create looks among the finished pipelines, then among the running
 * creations, and otherwise starts a thread that runs create and waits for it. One mutex guards the
 * maps, the hold flag and the held count, and one condition variable announces both ended
 * creations and a lifted hold. destroy must run while the device still lives, as the destructor
 * frees no Vulkan handle.
 */
#include "backends/vulkan/runtime/pipeline_registry.h"

#include <chrono>
#include <utility>

#include "core/runtime/interrupt_poll.h"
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
    // Vulkan forbids a push range of size 0, so a shape without push bytes passes no range at all.
    layout_info.pushConstantRangeCount = shape.push_bytes > 0 ? 1 : 0;
    layout_info.pPushConstantRanges = shape.push_bytes > 0 ? &push : nullptr;
    result = vkCreatePipelineLayout(device, &layout_info, nullptr, &pipeline_layout);
    if (result != VK_SUCCESS) {
        // The set layout was already made, so it is destroyed here; the caller gets both handles
        // null and has nothing to free.
        vkDestroyDescriptorSetLayout(device, set_layout, nullptr);
        set_layout = VK_NULL_HANDLE;
        pipeline_layout = VK_NULL_HANDLE;
        return {result, "vkCreatePipelineLayout"};
    }
    return {};
}

// Ends the threads first, since destroying a std::thread that is still joinable would terminate
// the process.
PipelineRegistry::~PipelineRegistry() { finish_creations(); }

VulkanCreation PipelineRegistry::find_or_create(VkDevice device, VkPipelineCache cache,
                                                const std::vector<uint32_t>& code, const char* entry,
                                                std::optional<uint32_t> specialization,
                                                const PipelineLayoutShape& shape, VkPipeline& pipeline) {
    pipeline = VK_NULL_HANDLE;
    // The program is known by its bytes, not its file: a file rewritten
    // between requests is a new program.
    Key key{sha256_digest(code.data(), code.size() * sizeof(uint32_t)), code.size(), entry, specialization, shape};
    std::unique_lock<std::mutex> lock(mutex_);
    // Reaped before the lookups: a creation that failed would otherwise still be found in
    // creations_, and its old failure returned instead of a new try.
    reap_ended(lock);
    if (const auto found = pipelines_.find(key); found != pipelines_.end()) {
        pipeline = found->second;
        return {};
    }

    // Two requests for one program wait for one creation.
    std::shared_ptr<Creation> creation;
    if (const auto running = creations_.find(key); running != creations_.end()) {
        // The shared pointer keeps the creation readable after the wait, even if another request
        // has reaped it from the map by then.
        creation = running->second;
    } else {
        auto layout = layouts_.find(shape);
        if (layout == layouts_.end()) {
            Layouts made;
            // Made under the lock, so two requests cannot both make the layouts of one shape. They
            // stay in layouts_ even if the pipeline over them fails.
            const VulkanCreation created = create_shaped_layouts(device, shape, made.set_layout, made.pipeline_layout);
            if (!created.ok()) return created;
            layout = layouts_.emplace(shape, made).first;
        }
        creation = std::make_shared<Creation>();
        // The hold is noted at the start: one set later does not stop this creation.
        creation->held = hold_;
        const auto placed = creations_.emplace(key, creation).first;
        try {
            // The thread works on its own copies of the key and code, because an interrupt may end
            // this call, and the caller's vector with it, while the driver still compiles.
            creation->thread =
                std::thread([this, key, device, cache, code, layout = layout->second.pipeline_layout,
                             creation]() mutable { create(key, device, cache, std::move(code), layout, *creation); });
        } catch (...) {
            // An entry without a thread would never be done, and later requests for the key and
            // finish_creations would wait for it forever.
            creations_.erase(placed);
            throw;
        }
        // Counted while the lock is still held, so the new thread cannot subtract itself first and
        // wrap the count below zero.
        held_ += creation->held ? 1 : 0;
    }

    // The driver call cannot be cut short, so the caller stops waiting and
    // leaves the creation to end on its own.
    wait_looking_for_interrupt(changed_, lock, [&] { return creation->done; });
    pipeline = creation->pipeline;
    return creation->result;
}

void PipelineRegistry::create(const Key& key, VkDevice device, VkPipelineCache cache, std::vector<uint32_t> code,
                              VkPipelineLayout layout, Creation& creation) {
    {
        std::unique_lock<std::mutex> lock(mutex_);
        if (creation.held) {
            // Bounded, so that a call that failed to give up waiting ends its
            // test instead of hanging it.
            changed_.wait_for(lock, std::chrono::seconds(60), [&] { return !hold_; });
            --held_;
        }
    }

    // From here to the final lock the mutex is free, so waiting callers can wake to look for an
    // interrupt and other programs can be requested.
    VulkanCreation result;
    VkPipeline made = VK_NULL_HANDLE;
    VkShaderModuleCreateInfo module_info{VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO};
    module_info.codeSize = code.size() * sizeof(uint32_t);
    module_info.pCode = code.data();
    VkShaderModule module = VK_NULL_HANDLE;
    VkResult status = vkCreateShaderModule(device, &module_info, nullptr, &module);
    if (status != VK_SUCCESS) {
        result = {status, "vkCreateShaderModule"};
    } else {
        const VkSpecializationMapEntry constant{0, 0, sizeof(uint32_t)};
        const VkSpecializationInfo constants{1, &constant, sizeof(uint32_t),
                                             key.specialization ? &*key.specialization : nullptr};
        VkComputePipelineCreateInfo info{VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO};
        info.stage.sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
        info.stage.stage = VK_SHADER_STAGE_COMPUTE_BIT;
        info.stage.module = module;
        info.stage.pName = key.entry.c_str();
        info.stage.pSpecializationInfo = key.specialization ? &constants : nullptr;
        info.layout = layout;
        // The cache is made without VK_PIPELINE_CACHE_CREATE_EXTERNALLY_SYNCHRONIZED_BIT,
        // so creations on several threads and the caller's reads of its data may meet.
        status = vkCreateComputePipelines(device, cache, 1, &info, nullptr, &made);
        vkDestroyShaderModule(device, module, nullptr);
        if (status != VK_SUCCESS) {
            made = VK_NULL_HANDLE;
            result = {status, "vkCreateComputePipelines"};
        }
    }

    const std::lock_guard<std::mutex> lock(mutex_);
    // The pipeline is stored and done is set under one lock, so a new request finds either the
    // running creation or the finished pipeline and starts no second one.
    if (result.ok()) pipelines_.emplace(key, made);
    creation.pipeline = made;
    creation.result = result;
    creation.done = true;
    changed_.notify_all();
}

// The unnamed lock shows that the caller holds mutex_, which reading done and erasing entries
// need.
void PipelineRegistry::reap_ended(std::unique_lock<std::mutex>&) {
    for (auto it = creations_.begin(); it != creations_.end();) {
        if (!it->second->done) {
            ++it;
            continue;
        }
        // An ended creation has let go of the lock and only returns.
        it->second->thread.join();
        it = creations_.erase(it);
    }
}

size_t PipelineRegistry::pipeline_count() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return pipelines_.size();
}

void PipelineRegistry::finish_creations() noexcept {
    std::unique_lock<std::mutex> lock(mutex_);
    hold_ = false;
    changed_.notify_all();
    // With no creations the condition holds at once. The wait gives up the mutex, which the
    // threads need to record their results.
    changed_.wait(lock, [&] {
        for (const auto& [key, creation] : creations_) {
            if (!creation->done) return false;
        }
        return true;
    });
    reap_ended(lock);
}

void PipelineRegistry::destroy(VkDevice device) noexcept {
    finish_creations();
    const std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& [key, pipeline] : pipelines_) vkDestroyPipeline(device, pipeline, nullptr);
    for (const auto& [shape, layouts] : layouts_) {
        vkDestroyPipelineLayout(device, layouts.pipeline_layout, nullptr);
        vkDestroyDescriptorSetLayout(device, layouts.set_layout, nullptr);
    }
    // Emptied, so a second destroy finds no handle to free twice.
    pipelines_.clear();
    layouts_.clear();
}

void PipelineRegistry::hold_creations(bool held) {
    const std::lock_guard<std::mutex> lock(mutex_);
    hold_ = held;
    changed_.notify_all();
}

size_t PipelineRegistry::held_creations() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return held_;
}

}  // namespace orvik::vulkan
