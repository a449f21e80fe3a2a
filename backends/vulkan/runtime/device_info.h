// Vulkan instance creation, the description of each physical device and the
// fixed order in which devices are offered.
#pragma once

#include <vulkan/vulkan.h>

#include <cstdint>
#include <set>
#include <string>
#include <vector>

namespace orvik::vulkan {

// Vulkan 1.2.0, packed: the least the backend runs on.
inline constexpr uint32_t kMinimumApiVersion = VK_API_VERSION_1_2;

struct VulkanDeviceInfo {
    uint32_t physical_index = 0;
    std::string name;
    uint32_t vendor_id = 0;
    uint32_t device_id = 0;
    int32_t device_type = 0;
    uint32_t api_version = 0;
    uint64_t device_local_bytes = 0;
    bool has_compute_queue = false;
    bool has_acceleration_structure = false;
    bool has_ray_query = false;
    bool has_buffer_device_address = false;
    bool compatible = false;
    std::string unavailable_reason;
};

// What the driver reports about one device, before any judgement.
struct PhysicalDeviceReport {
    VkPhysicalDeviceProperties properties{};
    VkPhysicalDeviceMemoryProperties memory{};
    std::vector<VkQueueFamilyProperties> queue_families;
    std::set<std::string> extensions;
    bool buffer_device_address = false;
    bool acceleration_structure = false;
    bool ray_query = false;
};

VkInstance create_vulkan_instance();
std::vector<VkPhysicalDevice> enumerate_physical_devices(VkInstance instance);
PhysicalDeviceReport read_physical_device_report(VkPhysicalDevice device);
VulkanDeviceInfo describe_device_report(const PhysicalDeviceReport& report, uint32_t physical_index);
VulkanDeviceInfo describe_physical_device(VkPhysicalDevice device, uint32_t physical_index);
bool has_device_extension(const std::set<std::string>& extensions, const std::string& name);
bool device_ranks_before(const VulkanDeviceInfo& a, const VulkanDeviceInfo& b);
std::vector<VulkanDeviceInfo> describe_vulkan_devices();

// Index of the first compute family without graphics, else the first with
// both; throws when no family can compute.
uint32_t select_compute_queue_family(const std::vector<VkQueueFamilyProperties>& families);

}  // namespace orvik::vulkan
