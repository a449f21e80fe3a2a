// Python class VulkanContext. Every file that binds a method or a function
// taking the class includes this header, so that None or an instance whose
// __init__ never ran is refused.
#pragma once

#include "backends/vulkan/runtime/context.h"
#include "core/bindings/scene_caller.h"

#include <pybind11/pybind11.h>

ORVIK_REFUSE_UNCONSTRUCTED(orvik::vulkan::VulkanContext)

namespace orvik::vulkan {

void bind_context_class(pybind11::module_& m);

}  // namespace orvik::vulkan
