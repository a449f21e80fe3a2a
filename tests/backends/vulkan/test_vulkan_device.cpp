// The Vulkan backend needs a device with ray queries; on the build machines
// that is Mesa's lavapipe, which runs the backend on the CPU.
#include <gtest/gtest.h>
#include <vulkan/vulkan.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// Checks that at least one physical device on this machine can run ray queries, using plain Vulkan
// calls. The test asks each device for its extensions and its ray query feature and prints the
// verdict. A machine without a driver or a device skips; one whose devices all fall short fails.
bool has_extension(VkPhysicalDevice device, const char* name) {
    uint32_t count = 0;
    vkEnumerateDeviceExtensionProperties(device, nullptr, &count, nullptr);
    std::vector<VkExtensionProperties> extensions(count);
    // The first call only fetched the count; this one fills the vector, with count as its
    // capacity.
    vkEnumerateDeviceExtensionProperties(device, nullptr, &count, extensions.data());
    for (const auto& e : extensions) {
        if (std::strcmp(e.extensionName, name) == 0) return true;
    }
    return false;
}

TEST(VulkanDevice, ListsADeviceWithRayQueries) {
    VkApplicationInfo app{VK_STRUCTURE_TYPE_APPLICATION_INFO};
    // vkGetPhysicalDeviceFeatures2 is core from Vulkan 1.1 on, so this version allows the call
    // below without an instance extension.
    app.apiVersion = VK_API_VERSION_1_2;
    VkInstanceCreateInfo info{VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO};
    info.pApplicationInfo = &app;
    VkInstance instance = VK_NULL_HANDLE;
    if (vkCreateInstance(&info, nullptr, &instance) != VK_SUCCESS) {
        GTEST_SKIP() << "no Vulkan instance: no Vulkan driver on this machine";
    }
    uint32_t count = 0;
    vkEnumeratePhysicalDevices(instance, &count, nullptr);
    std::vector<VkPhysicalDevice> devices(count);
    vkEnumeratePhysicalDevices(instance, &count, devices.data());

    bool found = false;
    for (VkPhysicalDevice device : devices) {
        VkPhysicalDeviceProperties props;
        vkGetPhysicalDeviceProperties(device, &props);
        VkPhysicalDeviceRayQueryFeaturesKHR ray_query{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_RAY_QUERY_FEATURES_KHR};
        VkPhysicalDeviceFeatures2 features{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2};
        // The query fills the chained structure; its feature flag starts as false.
        features.pNext = &ray_query;
        vkGetPhysicalDeviceFeatures2(device, &features);
        // A listed extension does not prove that the feature is supported, so the flag is checked
        // too.
        const bool usable = has_extension(device, VK_KHR_RAY_QUERY_EXTENSION_NAME) &&
                            has_extension(device, VK_KHR_ACCELERATION_STRUCTURE_EXTENSION_NAME) &&
                            has_extension(device, VK_KHR_DEFERRED_HOST_OPERATIONS_EXTENSION_NAME) &&
                            ray_query.rayQuery == VK_TRUE;
        std::printf("Vulkan device: %s (type %d) ray queries: %s\n", props.deviceName, props.deviceType,
                    usable ? "yes" : "no");
        // The loop does not stop at the first match, so the log names every device.
        found = found || usable;
    }
    // Comes before the skip, which returns from the test and would otherwise leave the instance
    // alive.
    vkDestroyInstance(instance, nullptr);
    if (devices.empty()) GTEST_SKIP() << "no Vulkan device on this machine";
    EXPECT_TRUE(found) << "no Vulkan device offers ray queries";
}

}  // namespace
