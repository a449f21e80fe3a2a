// The Turbid functions of the CPU module that take EmbreeSceneManager.
#pragma once

#include <pybind11/pybind11.h>

namespace orvik::embree {

// _debug_turbid_samples_embree, as a module function and a method of the
// scene manager, on the CPU sampler; after the class is registered.
void bind_turbid_sampling_debug(pybind11::module_& m);

}  // namespace orvik::embree
