// Class and function registration of the _trace_cpu module.
#pragma once

#include <pybind11/pybind11.h>

namespace orvik::embree {

// Sets HAS_EMBREE, then registers the module's classes and functions.
void bind_classes(pybind11::module_& m);

}  // namespace orvik::embree
