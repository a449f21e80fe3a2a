// The compute pipelines of one device, each made once and kept until the
// device goes. Drivers that compile on the processor (lavapipe) spend seconds
// on a large program, up to a minute with a cold shader cache, and every
// scene, state and call of a context asks for the same few programs again.
#pragma once

#include <vulkan/vulkan.h>

#include <array>
#include <compare>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace orvik::vulkan {

// A pipeline layout by its contents: bindings 0 to binding_count - 1 for the
// compute stage, binding 0 an acceleration structure when ray_query and the
// rest storage buffers; one push range at offset 0 when push_bytes is not 0.
// Layouts of one shape are compatible: a pipeline made over one runs with
// descriptor sets and push blocks of any other.
struct PipelineLayoutShape {
    uint32_t binding_count = 0;
    bool ray_query = false;
    uint32_t push_bytes = 0;
    auto operator<=>(const PipelineLayoutShape&) const = default;
};

// The outcome of a creation: on failure, the Vulkan call that failed
// ("vkCreateDescriptorSetLayout", "vkCreatePipelineLayout",
// "vkCreateShaderModule" or "vkCreateComputePipelines") and its result.
struct VulkanCreation {
    VkResult result = VK_SUCCESS;
    const char* call = nullptr;
    bool ok() const { return result == VK_SUCCESS; }
};

// Makes the set layout and the pipeline layout of shape; on failure destroys
// what it made and leaves both null.
VulkanCreation create_shaped_layouts(VkDevice device, const PipelineLayoutShape& shape,
                                     VkDescriptorSetLayout& set_layout, VkPipelineLayout& pipeline_layout);

class PipelineRegistry {
public:
    PipelineRegistry() = default;
    PipelineRegistry(const PipelineRegistry&) = delete;
    PipelineRegistry& operator=(const PipelineRegistry&) = delete;

    ~PipelineRegistry();

    // The pipeline of the SPIR-V code at entry, with the 32-bit
    // specialization constant 0 when given, over a layout of shape: made
    // through cache on the first request and the same handle after. The
    // registry owns it (callers never destroy it) and keeps nothing of a
    // failed creation, so a later request tries again.
    //
    // A new pipeline is made on a thread of its own while the caller looks
    // for Ctrl-C (wait_looking_for_interrupt): what the poll throws
    // ends the request, and the creation goes on to its end, keeping its
    // pipeline for the next request. Call only from the thread that may
    // poll.
    VulkanCreation find_or_create(VkDevice device, VkPipelineCache cache, const std::vector<uint32_t>& code,
                                  const char* entry, std::optional<uint32_t> specialization,
                                  const PipelineLayoutShape& shape, VkPipeline& pipeline);

    size_t pipeline_count() const;

    // Waits for the creations nobody waits for any more; before the cache
    // or the device goes.
    void finish_creations() noexcept;

    // Destroys every pipeline and layout once the creations have ended; the
    // device must be idle.
    void destroy(VkDevice device) noexcept;

    // Test seam: while held, new creations wait before reaching the driver
    // until released (at most a minute); finish_creations and destroy
    // release them.
    void hold_creations(bool held);
    // The creations started while held that have not been released.
    size_t held_creations() const;

private:
    struct Key {
        std::array<uint8_t, 32> code_sha256;
        size_t code_words = 0;
        std::string entry;
        std::optional<uint32_t> specialization;
        PipelineLayoutShape shape;
        auto operator<=>(const Key&) const = default;
    };
    struct Layouts {
        VkDescriptorSetLayout set_layout = VK_NULL_HANDLE;
        VkPipelineLayout pipeline_layout = VK_NULL_HANDLE;
    };

    // One creation on its thread; `done` and `result` change under mutex_.
    struct Creation {
        std::thread thread;
        bool held = false;
        bool done = false;
        VkPipeline pipeline = VK_NULL_HANDLE;
        VulkanCreation result;
    };

    void create(const Key& key, VkDevice device, VkPipelineCache cache, std::vector<uint32_t> code,
                VkPipelineLayout layout, Creation& creation);
    // Joins the threads of ended creations and forgets them.
    void reap_ended(std::unique_lock<std::mutex>& held);

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::map<PipelineLayoutShape, Layouts> layouts_;
    std::map<Key, VkPipeline> pipelines_;
    std::map<Key, std::shared_ptr<Creation>> creations_;
    bool hold_ = false;
    size_t held_ = 0;
};

}  // namespace orvik::vulkan
