// Python methods of VulkanSceneManager for the energy-balance transport.
#pragma once

#include <pybind11/pybind11.h>

#include <vector>

#include "backends/vulkan/bindings/bind_scene_manager.h"

namespace orvik::vulkan {

// An empty vector for None, else the object's values flattened as float32.
std::vector<float> optional_float_array(const pybind11::object& value, const char* name);

// Registers run_energy_balance_gpu, run_energy_balance_multiband_gpu and
// run_turbid_leaf_rrt_gpu.
void bind_energy_balance_methods(SceneClass& cls);

}  // namespace orvik::vulkan
