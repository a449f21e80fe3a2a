// The module function of the Turbid domain bindings that the module body
// registers itself, after the scene's query methods.
#pragma once

#include <pybind11/pybind11.h>

namespace orvik::vulkan {

// _debug_turbid_samples_vulkan: the shared sampling diagnostic on the device
// generator.
void bind_turbid_samples_debug(pybind11::module_& m);

}  // namespace orvik::vulkan
