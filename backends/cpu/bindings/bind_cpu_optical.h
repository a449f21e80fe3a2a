// The optical simulation functions of _trace_cpu.
#pragma once

#include <pybind11/pybind11.h>

namespace orvik::bindings {

// Adds simulate_cpu and simulate_brf_cpu to the module.
void bind_cpu_optical_functions(pybind11::module_& m);

}  // namespace orvik::bindings
