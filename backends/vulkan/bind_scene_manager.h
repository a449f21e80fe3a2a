// Python class VulkanSceneManager: its constructor and the scene methods
// every scene manager shares.
#pragma once

#include <pybind11/pybind11.h>

namespace orvik::vulkan {

void bind_scene_manager_class(pybind11::module_& m);

}  // namespace orvik::vulkan
