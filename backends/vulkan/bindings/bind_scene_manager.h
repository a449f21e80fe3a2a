// Python class VulkanSceneManager: its constructor and the scene methods
// every scene manager shares, in the Vulkan module's groups.
// Every file that binds a method or a function taking the class includes
// this header, so that an instance whose __init__ never ran is refused.
#pragma once

#include "backends/vulkan/bindings/bind_context.h"
#include "backends/vulkan/scene/scene_manager.h"
#include "core/bindings/scene_binding.h"
#include "core/bindings/scene_caller.h"

#include <pybind11/pybind11.h>

#include <initializer_list>
#include <string_view>

ORVIK_REFUSE_UNCONSTRUCTED(orvik::vulkan::VulkanSceneManager)

namespace orvik::vulkan {

using SceneClass = pybind11::class_<VulkanSceneManager>;

// The class registered by bind_scene_manager_class, for the later groups.
SceneClass scene_class(pybind11::module_& m);

// Registers the shared scene methods named by `order`, in that order, with
// this module's update_spectral_params among them.
void bind_shared_scene_methods(SceneClass& cls, std::initializer_list<std::string_view> order);

// Creates the class, then registers its constructor and the scene
// description, build and primitive-table methods (bind_scene_methods).
void bind_scene_manager_class(pybind11::module_& m);

// The thermal, emissivity, temperature and SIF methods; the thermal
// simulations follow them.
void bind_thermal_methods(pybind11::module_& m);

}  // namespace orvik::vulkan
