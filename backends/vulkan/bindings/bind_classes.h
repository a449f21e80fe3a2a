// Class and function registration of the _trace_vk module.
#pragma once

#include <pybind11/pybind11.h>

namespace orvik::vulkan {

// Sets HAS_VULKAN, then registers the module's classes and functions.
void bind_classes(pybind11::module_& m);

}  // namespace orvik::vulkan
