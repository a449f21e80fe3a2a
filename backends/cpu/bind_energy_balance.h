// Module functions of _trace_cpu for the energy-balance transport.
#pragma once

#include <pybind11/pybind11.h>

namespace orvik::bindings {

// Adds run_energy_balance_multiband_cpu and run_energy_balance_cpu to the module.
void bind_cpu_energy_balance_functions(pybind11::module_& m);

}  // namespace orvik::bindings
