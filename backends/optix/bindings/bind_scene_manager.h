// Python class SceneManager: its constructor and the scene methods every
// scene manager shares, with the OptiX module's own primitive-array methods.
// Every file that binds a method or a function taking the class includes
// this header, so that None or an instance whose __init__ never ran is refused.
#pragma once

#include "backends/optix/scene/scene_manager.h"
#include "core/bindings/scene_caller.h"

#include <pybind11/pybind11.h>

ORVIK_REFUSE_UNCONSTRUCTED(orvik::optix::SceneManager)

namespace orvik::optix {

// Creates the class with its constructor and methods.
void bind_scene_manager_class(pybind11::module_& m);

}  // namespace orvik::optix
