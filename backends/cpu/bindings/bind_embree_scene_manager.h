// Python class EmbreeSceneManager of _trace_cpu. Every file that binds a
// method or a function taking the class includes this header, so that an
// instance whose __init__ never ran is refused everywhere.
#pragma once

#include "backends/cpu/scene/embree_scene_manager.h"
#include "core/bindings/scene_caller.h"

#include <pybind11/pybind11.h>

ORVIK_REFUSE_UNCONSTRUCTED(orvik::embree::EmbreeSceneManager)

namespace orvik::embree {

// Registers the class, its constructor and its methods on m.
void bind_embree_scene_manager(pybind11::module_& m);

}  // namespace orvik::embree
