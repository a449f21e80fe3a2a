// The device connection: one Vulkan device with one compute queue, one
// command buffer and one fence for synchronous work, the pipeline cache and
// the compute pipelines made on the device.
#pragma once

#include <vulkan/vulkan.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>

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
    // has finished.
    void immediate_submit(const std::function<void(VkCommandBuffer)>& record);
    uint32_t find_memory_type(uint32_t allowed_types, VkMemoryPropertyFlags required) const;
    VkDevice device() const { return device_; }
    bool persist_pipeline_cache() noexcept;

    // Checks a result of device work; a lost device is remembered so that
    // later work is refused at once.
    void check_device_result(VkResult result, const std::string& name);
    // Throws when the device was lost: nothing can run on it any more.
    void require_usable_device() const;
    bool device_lost() const { return device_lost_; }

    // Test seam for failures a driver cannot be made to produce: the call of
    // that name ("vkQueueSubmit", "vkAllocateMemory",
    // "vkCreateDescriptorPool") after `passing` more of them returns result
    // without reaching the driver.
    void fail_next_call(const std::string& name, VkResult result, uint32_t passing = 0) {
        injected_failure_.emplace(InjectedFailure{name, result, passing});
    }
    // The armed result for a call of that name, disarmed once taken.
    std::optional<VkResult> take_injected_failure(const std::string& name) const;
    // Test seam for a device that hands back garbage: the buffer download
    // after `passing` more of them reads all-ones bytes (NaN as floats).
    void poison_next_download(uint32_t passing = 0) { poisoned_download_ = passing; }
    // Whether this download is the poisoned one, disarmed once taken.
    bool take_poisoned_download() const;

    VkInstance instance = VK_NULL_HANDLE;
    VkPhysicalDevice physical_device = VK_NULL_HANDLE;
    VkDevice device_ = VK_NULL_HANDLE;
    VkQueue queue = VK_NULL_HANDLE;
    VkCommandPool command_pool = VK_NULL_HANDLE;
    VkCommandBuffer command_buffer = VK_NULL_HANDLE;
    VkFence fence = VK_NULL_HANDLE;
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

private:
    void create_device();
    void open_pipeline_cache(const std::string& directory);
    void load_entry_points();
    void create_fence();
    void destroy() noexcept;

    bool device_lost_ = false;
    struct InjectedFailure {
        std::string name;
        VkResult result;
        uint32_t passing;  // calls of the name still let through
    };
    mutable std::optional<InjectedFailure> injected_failure_;
    mutable std::optional<uint32_t> poisoned_download_;  // downloads still let through
};

}  // namespace orvik::vulkan
