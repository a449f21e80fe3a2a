/*
 * Turns what a Vulkan driver reports about its devices into a ranked list with a verdict on each,
 * and picks the queue family for compute work. The listing creates a temporary instance,
 * enumerates the device handles, reads each into a plain report, judges the report and sorts the
 * results. Reading calls the driver but judging does not, so a verdict depends only on the report
 * and the index passed in. A device that fails a requirement stays in the list with a reason; too
 * old a Vulkan loader or no device at all throws instead.
 */
#include "backends/vulkan/runtime/device_info.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "backends/vulkan/runtime/check_vk.h"

namespace orvik::vulkan {

namespace {

// Packed with the minor number shifted left by 12 bits, so 0.3.2 becomes 3 * 4096 + 2 = 12290.
constexpr uint32_t kAppVersion = VK_MAKE_VERSION(0, 3, 2);

// A lower rank is offered first. The enum values can't be compared directly: Vulkan numbers
// integrated GPUs 1 and discrete ones 2, which would put the integrated one ahead. Unlisted types,
// including "other", come last.
int type_rank(int32_t device_type) {
    switch (device_type) {
        case VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU: return 0;
        case VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU: return 1;
        case VK_PHYSICAL_DEVICE_TYPE_VIRTUAL_GPU: return 2;
        case VK_PHYSICAL_DEVICE_TYPE_CPU: return 3;
        default: return 4;
    }
}

// Both the device verdict and the queue family choice use this test, so they agree on which
// families count. A family with no queues is rejected even if it has the compute flag.
bool can_compute(const VkQueueFamilyProperties& family) {
    return family.queueCount > 0 && (family.queueFlags & VK_QUEUE_COMPUTE_BIT) != 0;
}

// Destroys the instance on every way out of the listing.
struct InstanceGuard {
    VkInstance instance;
    ~InstanceGuard() { vkDestroyInstance(instance, nullptr); }
};

}  // namespace

// The caller owns the returned instance and must destroy it.
VkInstance create_vulkan_instance() {
    uint32_t version = VK_API_VERSION_1_0;
    check_vk(vkEnumerateInstanceVersion(&version), "vkEnumerateInstanceVersion");
    // Packed versions compare as plain integers because the major number sits above the minor and
    // the minor above the patch.
    if (version < kMinimumApiVersion) {
        throw std::runtime_error("Vulkan 1.2 or newer is required for the ORVIK Ray Query backend");
    }
    VkApplicationInfo app{VK_STRUCTURE_TYPE_APPLICATION_INFO};
    app.pApplicationName = "RAZEZUZO";
    app.applicationVersion = kAppVersion;
    app.pEngineName = "RAZEZUZO";
    app.engineVersion = kAppVersion;
    app.apiVersion = kMinimumApiVersion;
    VkInstanceCreateInfo info{VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO};
    info.pApplicationInfo = &app;
    VkInstance instance = VK_NULL_HANDLE;
    check_vk(vkCreateInstance(&info, nullptr, &instance), "vkCreateInstance");
    return instance;
}

std::vector<VkPhysicalDevice> enumerate_physical_devices(VkInstance instance) {
    uint32_t count = 0;
    check_vk(vkEnumeratePhysicalDevices(instance, &count, nullptr), "vkEnumeratePhysicalDevices(count)");
    if (count == 0) throw std::runtime_error("Vulkan: no physical devices were found");
    std::vector<VkPhysicalDevice> devices(count);
    check_vk(vkEnumeratePhysicalDevices(instance, &count, devices.data()), "vkEnumeratePhysicalDevices");
    // The second call writes back how many handles it filled in, which may be fewer than first
    // counted; the shrink drops the null entries left at the end.
    devices.resize(count);
    return devices;
}

PhysicalDeviceReport read_physical_device_report(VkPhysicalDevice device) {
    PhysicalDeviceReport report;
    vkGetPhysicalDeviceProperties(device, &report.properties);
    vkGetPhysicalDeviceMemoryProperties(device, &report.memory);

    uint32_t family_count = 0;
    vkGetPhysicalDeviceQueueFamilyProperties(device, &family_count, nullptr);
    report.queue_families.resize(family_count);
    vkGetPhysicalDeviceQueueFamilyProperties(device, &family_count, report.queue_families.data());
    report.queue_families.resize(family_count);

    uint32_t extension_count = 0;
    check_vk(vkEnumerateDeviceExtensionProperties(device, nullptr, &extension_count, nullptr),
             "vkEnumerateDeviceExtensionProperties(count)");
    std::vector<VkExtensionProperties> extensions(extension_count);
    check_vk(vkEnumerateDeviceExtensionProperties(device, nullptr, &extension_count, extensions.data()),
             "vkEnumerateDeviceExtensionProperties");
    extensions.resize(extension_count);
    for (const VkExtensionProperties& e : extensions) report.extensions.insert(e.extensionName);

    // The driver fills these structures by following the pNext links: features, bda, accel,
    // ray_query. The braces zero every member not named, so a structure the driver does not
    // recognise and skips reads as unsupported.
    VkPhysicalDeviceRayQueryFeaturesKHR ray_query{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_RAY_QUERY_FEATURES_KHR};
    VkPhysicalDeviceAccelerationStructureFeaturesKHR accel{
        VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_ACCELERATION_STRUCTURE_FEATURES_KHR};
    VkPhysicalDeviceBufferDeviceAddressFeatures bda{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_BUFFER_DEVICE_ADDRESS_FEATURES};
    VkPhysicalDeviceFeatures2 features{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2};
    features.pNext = &bda;
    bda.pNext = &accel;
    accel.pNext = &ray_query;
    vkGetPhysicalDeviceFeatures2(device, &features);
    report.buffer_device_address = bda.bufferDeviceAddress == VK_TRUE;
    report.acceleration_structure = accel.accelerationStructure == VK_TRUE;
    report.ray_query = ray_query.rayQuery == VK_TRUE;
    return report;
}

VulkanDeviceInfo describe_device_report(const PhysicalDeviceReport& report, uint32_t physical_index) {
    const VkPhysicalDeviceProperties& props = report.properties;
    VulkanDeviceInfo info;
    info.physical_index = physical_index;
    // The length is capped at the size of the array, so the copy stays inside it even without a
    // terminating zero.
    info.name = std::string(props.deviceName, strnlen(props.deviceName, VK_MAX_PHYSICAL_DEVICE_NAME_SIZE));
    info.vendor_id = props.vendorID;
    info.device_id = props.deviceID;
    info.device_type = static_cast<int32_t>(props.deviceType);
    info.api_version = props.apiVersion;
    const uint32_t heap_count = std::min<uint32_t>(report.memory.memoryHeapCount, VK_MAX_MEMORY_HEAPS);
    for (uint32_t i = 0; i < heap_count; ++i) {
        const VkMemoryHeap& heap = report.memory.memoryHeaps[i];
        // Adds up all device-local heaps: local heaps of 8 GiB and 256 MiB beside a 16 GiB host
        // heap give 8.25 GiB. The total only breaks ties in the ranking and does not affect
        // compatibility.
        if (heap.flags & VK_MEMORY_HEAP_DEVICE_LOCAL_BIT) info.device_local_bytes += heap.size;
    }
    info.has_compute_queue = std::any_of(report.queue_families.begin(), report.queue_families.end(), can_compute);
    const auto& ext = report.extensions;
    // An extension name alone is not enough, as the feature bit must be reported too. Deferred
    // host operations are checked because the acceleration structure extension depends on them.
    info.has_acceleration_structure = has_device_extension(ext, VK_KHR_ACCELERATION_STRUCTURE_EXTENSION_NAME) &&
                                      has_device_extension(ext, VK_KHR_DEFERRED_HOST_OPERATIONS_EXTENSION_NAME) &&
                                      report.acceleration_structure;
    info.has_ray_query = has_device_extension(ext, VK_KHR_RAY_QUERY_EXTENSION_NAME) && report.ray_query;
    // Needs no extension name, since buffer device addresses are part of core Vulkan 1.2.
    info.has_buffer_device_address = report.buffer_device_address;

    // Only the first failed requirement is reported. A device on Vulkan 1.1 that also lacks ray
    // query says "requires Vulkan 1.2".
    if (info.api_version < kMinimumApiVersion) {
        info.unavailable_reason = "requires Vulkan 1.2";
    } else if (!info.has_compute_queue) {
        info.unavailable_reason = "no compute queue";
    } else if (!info.has_acceleration_structure) {
        info.unavailable_reason = "acceleration structures unavailable";
    } else if (!info.has_ray_query) {
        info.unavailable_reason = "ray query unavailable";
    } else if (!info.has_buffer_device_address) {
        info.unavailable_reason = "buffer device address unavailable";
    }
    // Derived from the reason, so the two fields can't disagree; a new requirement only needs
    // another branch above.
    info.compatible = info.unavailable_reason.empty();
    return info;
}

VulkanDeviceInfo describe_physical_device(VkPhysicalDevice device, uint32_t physical_index) {
    return describe_device_report(read_physical_device_report(device), physical_index);
}

bool has_device_extension(const std::set<std::string>& extensions, const std::string& name) {
    return extensions.count(name) != 0;
}

// Compatibility outweighs everything else, so a usable integrated GPU comes before an unusable
// discrete one. Each later key decides only when all earlier ones are equal. Ending on the
// physical index gives two identical cards a definite order, and equal elements compare false both
// ways, as sorting requires.
bool device_ranks_before(const VulkanDeviceInfo& a, const VulkanDeviceInfo& b) {
    if (a.compatible != b.compatible) return a.compatible;
    const int rank_a = type_rank(a.device_type), rank_b = type_rank(b.device_type);
    if (rank_a != rank_b) return rank_a < rank_b;
    if (a.device_local_bytes != b.device_local_bytes) return a.device_local_bytes > b.device_local_bytes;
    if (a.vendor_id != b.vendor_id) return a.vendor_id < b.vendor_id;
    if (a.device_id != b.device_id) return a.device_id < b.device_id;
    if (a.name != b.name) return a.name < b.name;
    return a.physical_index < b.physical_index;
}

std::vector<VulkanDeviceInfo> describe_vulkan_devices() {
    // The handles below are valid only while this instance lives. The returned infos hold copied
    // values and no handles, so they outlive it.
    InstanceGuard guard{create_vulkan_instance()};
    const std::vector<VkPhysicalDevice> devices = enumerate_physical_devices(guard.instance);
    std::vector<VulkanDeviceInfo> infos;
    infos.reserve(devices.size());
    // The index stored is the place in the driver's enumeration, which sorting leaves unchanged;
    // it can differ from the position in the returned list.
    for (uint32_t i = 0; i < devices.size(); ++i) infos.push_back(describe_physical_device(devices[i], i));
    std::stable_sort(infos.begin(), infos.end(), device_ranks_before);
    return infos;
}

uint32_t select_compute_queue_family(const std::vector<VkQueueFamilyProperties>& families) {
    bool found_mixed = false;
    uint32_t mixed = 0;
    for (uint32_t i = 0; i < families.size(); ++i) {
        if (!can_compute(families[i])) continue;
        // A compute family without graphics wins at once, even after a mixed one. With families
        // graphics+compute, transfer, compute the result is 2; without the last it is 0.
        if ((families[i].queueFlags & VK_QUEUE_GRAPHICS_BIT) == 0) return i;
        if (!found_mixed) {
            found_mixed = true;
            mixed = i;
        }
    }
    if (!found_mixed) throw std::runtime_error("Vulkan: selected device has no compute queue");
    return mixed;
}

}  // namespace orvik::vulkan
