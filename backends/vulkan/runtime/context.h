// The device connection: one Vulkan device with one compute queue, the
// command buffers and fences of synchronous work, the pipeline cache and the
// compute pipelines made on the device.
//
// Calls on several scenes of one context may run at once on several threads:
// each submission records into a command buffer of its own (a pool and fence
// taken from the context's idle ones, or made), and only the queue's calls
// are serialised. On a device with one queue the passes of two calls
// interleave; their recording, uploads and downloads overlap.
#pragma once

#include <vulkan/vulkan.h>

#include <cstdint>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "backends/vulkan/runtime/device_info.h"
#include "backends/vulkan/runtime/pipeline_registry.h"

namespace orvik::vulkan {

class VulkanContext {
public:
    VulkanContext(int32_t device, const std::string& pipeline_cache_directory);
    ~VulkanContext();
    VulkanContext(const VulkanContext&) = delete;
    VulkanContext& operator=(const VulkanContext&) = delete;

    // Records commands with record, submits them and waits until the device
    // has finished. Safe from several threads at once: each records into its
    // own command buffer.
    void immediate_submit(const std::function<void(VkCommandBuffer)>& record);
    // Waits until the device has finished all submitted work (another
    // thread's included), letting other Python threads run meanwhile.
    void wait_idle() noexcept;
    uint32_t find_memory_type(uint32_t allowed_types, VkMemoryPropertyFlags required) const;
    VkDevice device() const { return device_; }
    bool persist_pipeline_cache() noexcept;

    // Checks a result of device work; a lost device is remembered so that
    // later work is refused at once.
    void check_device_result(VkResult result, const std::string& name);
    // Throws when the device was lost: nothing can run on it any more.
    void require_usable_device() const;
    bool device_lost() const { return device_lost_.load(); }

    // Test seam for failures a driver cannot be made to produce: the call of
    // that name ("vkQueueSubmit", "vkAllocateMemory",
    // "vkCreateDescriptorPool") after `passing` more of them returns result
    // without reaching the driver.
    void fail_next_call(const std::string& name, VkResult result, uint32_t passing = 0) {
        const std::lock_guard<std::mutex> lock(seam_mutex_);
        injected_failure_.emplace(InjectedFailure{name, result, passing});
    }
    // The armed result for a call of that name, disarmed once taken.
    std::optional<VkResult> take_injected_failure(const std::string& name) const;
    // Test seam for a device that hands back garbage: the buffer download
    // after `passing` more of them reads all-ones bytes (NaN as floats).
    void poison_next_download(uint32_t passing = 0) {
        const std::lock_guard<std::mutex> lock(seam_mutex_);
        poisoned_download_ = passing;
    }
    // Whether this download is the poisoned one, disarmed once taken.
    bool take_poisoned_download() const;

    VkInstance instance = VK_NULL_HANDLE;
    VkPhysicalDevice physical_device = VK_NULL_HANDLE;
    VkDevice device_ = VK_NULL_HANDLE;
    VkQueue queue = VK_NULL_HANDLE;
    VkPipelineCache pipeline_cache = VK_NULL_HANDLE;
    std::string pipeline_cache_location;
    // Every compute pipeline of the context, shared by its scenes and calls.
    mutable PipelineRegistry pipelines;
    uint32_t queue_family_index = 0;
    int32_t device_index = 0;
    VulkanDeviceInfo device_info;
    PFN_vkCreateAccelerationStructureKHR vkCreateAccelerationStructureKHR = nullptr;
    PFN_vkDestroyAccelerationStructureKHR vkDestroyAccelerationStructureKHR = nullptr;
    PFN_vkGetAccelerationStructureBuildSizesKHR vkGetAccelerationStructureBuildSizesKHR = nullptr;
    PFN_vkCmdBuildAccelerationStructuresKHR vkCmdBuildAccelerationStructuresKHR = nullptr;
    PFN_vkGetAccelerationStructureDeviceAddressKHR vkGetAccelerationStructureDeviceAddressKHR = nullptr;

    // Command buffers made so far (one per thread that submitted at once).
    size_t submit_slot_count() const;

private:
    // One submission's command pool, its one command buffer and its fence
    // (null after a refused submission left it unsignalled: made again).
    struct SubmitSlot {
        VkCommandPool pool = VK_NULL_HANDLE;
        VkCommandBuffer command_buffer = VK_NULL_HANDLE;
        VkFence fence = VK_NULL_HANDLE;
    };
    class SlotLease;

    void create_device();
    void open_pipeline_cache(const std::string& directory);
    void load_entry_points();
    VkFence create_fence();
    std::unique_ptr<SubmitSlot> take_slot();
    void return_slot(std::unique_ptr<SubmitSlot> slot) noexcept;
    void destroy_slot(SubmitSlot& slot) noexcept;
    void destroy() noexcept;

    std::atomic<bool> device_lost_{false};
    // vkQueueSubmit and vkDeviceWaitIdle need the queue to themselves.
    std::mutex queue_mutex_;
    mutable std::mutex slots_mutex_;
    std::vector<std::unique_ptr<SubmitSlot>> idle_slots_;
    size_t slot_count_ = 0;
    // The test seams below may be armed and taken from several threads.
    mutable std::mutex seam_mutex_;
    struct InjectedFailure {
        std::string name;
        VkResult result;
        uint32_t passing;  // calls of the name still let through
    };
    mutable std::optional<InjectedFailure> injected_failure_;
    mutable std::optional<uint32_t> poisoned_download_;  // downloads still let through
};

}  // namespace orvik::vulkan
