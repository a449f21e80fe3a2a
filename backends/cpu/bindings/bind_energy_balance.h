// Module functions of _trace_cpu for the energy-balance transport.
#pragma once

#include <pybind11/pybind11.h>

namespace orvik::bindings {

// Adds run_energy_balance_multiband_cpu, run_energy_balance_cpu and
// run_turbid_leaf_rrt_cpu to the module.
void bind_cpu_energy_balance_functions(pybind11::module_& m);

}  // namespace orvik::bindings
