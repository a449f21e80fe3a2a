// Method simulate_four_component of VulkanSceneManager.
#pragma once

#include <pybind11/pybind11.h>

namespace orvik::vulkan {

// Adds simulate_four_component(num_samples=64, terrain_instance_id=-1) ->
// {"labels", "fractions", "_execution"}.
void bind_four_component_method(pybind11::module_& m);

}  // namespace orvik::vulkan
