// Class and function registration of the _trace_nv module.
#pragma once

#include <pybind11/pybind11.h>

namespace orvik::optix {

// Sets HAS_OPTIX, then registers the module's classes and functions.
void bind_classes(pybind11::module_& m);

}  // namespace orvik::optix
