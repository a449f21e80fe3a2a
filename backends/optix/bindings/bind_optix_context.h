// The context class and the module functions of _trace_nv. Every file that
// binds a method or a function taking the context includes this header, so
// that None or an instance whose __init__ never ran is refused.
#pragma once

#include "backends/optix/runtime/optix_context.h"
#include "core/bindings/scene_caller.h"

#include <pybind11/pybind11.h>

ORVIK_REFUSE_UNCONSTRUCTED(orvik::optix::OptiXContext)

namespace orvik::optix {

// Class OptiXContext: constructor (device_id=0, cache_location="") and its
// six methods.
void bind_optix_context(pybind11::module_& m);

// A dict of one device's facts ("name", "total_vram_mb", "free_vram_mb",
// "compute_capability"), read through a temporary context.
pybind11::dict device_info(int device_id);

// The module functions, after the classes.
void bind_module_functions(pybind11::module_& m);

}  // namespace orvik::optix
