/*
 * Throws an exception naming the call and its signed numeric code; VK_ERROR_DEVICE_LOST prints as
 * (-4).
 */
#include "backends/vulkan/runtime/check_vk.h"

#include <stdexcept>

namespace orvik::vulkan {

void check_vk(VkResult result, const std::string& name) {
    if (result != VK_SUCCESS) {
        throw std::runtime_error("Vulkan: " + name + " failed (" + std::to_string(static_cast<int>(result)) + ")");
    }
}

}  // namespace orvik::vulkan
