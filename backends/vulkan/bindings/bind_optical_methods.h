// The optical turbid medium methods of VulkanSceneManager and its optical
// simulations.
#pragma once

#include <pybind11/pybind11.h>

namespace orvik::vulkan {

void bind_media_and_optical_methods(pybind11::module_& m);

}  // namespace orvik::vulkan
