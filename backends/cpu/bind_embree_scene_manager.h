// Python class EmbreeSceneManager of _trace_cpu.
#pragma once

#include <pybind11/pybind11.h>

namespace orvik::embree {

// Registers the class, its constructor and its methods on m.
void bind_embree_scene_manager(pybind11::module_& m);

}  // namespace orvik::embree
