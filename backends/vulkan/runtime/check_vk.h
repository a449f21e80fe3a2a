// The one result check of every Vulkan call of the backend.
#pragma once

#include <vulkan/vulkan.h>

#include <string>

namespace orvik::vulkan {

// Throws std::runtime_error "Vulkan: <name> failed (<code>)" for any result
// other than VK_SUCCESS; positive codes such as VK_INCOMPLETE are failures too.
void check_vk(VkResult result, const std::string& name);

}  // namespace orvik::vulkan
