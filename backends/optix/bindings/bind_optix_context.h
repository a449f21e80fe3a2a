// The context class and the module functions of _trace_nv. Every file that
// binds a function taking the context includes this header, so that None or
// an instance whose __init__ never ran is refused.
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

// The module functions, after the classes: _debug_turbid_samples_optix, then
// device_info.
void bind_module_functions(pybind11::module_& m);

// _debug_turbid_samples_optix(context, scene, ptx_path, request, quality,
// seed, sample_budget=0, max_candidates=0) (bind_turbid_domain.cpp).
void bind_turbid_sampling_debug(pybind11::module_& m);

}  // namespace orvik::optix
