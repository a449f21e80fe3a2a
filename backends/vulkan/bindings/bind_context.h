// Python class VulkanContext.
#pragma once

#include <pybind11/pybind11.h>

namespace orvik::vulkan {

void bind_context_class(pybind11::module_& m);

}  // namespace orvik::vulkan
