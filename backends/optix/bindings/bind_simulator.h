// Python class Simulator: its constructor and init; the launch methods of
// every mode register on the class this creates. Every file that binds a
// method or a function taking the class includes this header, so that None
// or an instance whose __init__ never ran is refused.
#pragma once

#include "backends/optix/runtime/simulator.h"
#include "core/bindings/scene_caller.h"

#include <pybind11/pybind11.h>

ORVIK_REFUSE_UNCONSTRUCTED(orvik::optix::Simulator)

namespace orvik::optix {

// Creates the class with its constructor and init.
pybind11::class_<Simulator> bind_simulator_class(pybind11::module_& m);

// The optical simulation methods (simulate).
void bind_simulator_optical_methods(pybind11::class_<Simulator>& cls);
// simulate_forward and simulate_flux, registered right after simulate.
void bind_simulator_photon_methods(pybind11::class_<Simulator>& cls);

// simulate_four_component, the last of the optical methods.
void bind_simulator_four_component_method(pybind11::class_<Simulator>& cls);

// The energy-balance methods (run_energy_balance, run_energy_balance_multiband,
// then run_turbid_leaf_rrt).
void bind_simulator_energy_balance_methods(pybind11::class_<Simulator>& cls);
// run_turbid_leaf_rrt, registered by the energy-balance methods.
void bind_simulator_turbid_leaf_rrt_method(pybind11::class_<Simulator>& cls);

// simulate_lidar, then simulate_microwave and simulate_active_microwave,
// after the energy balance.
void bind_simulator_lidar_microwave_methods(pybind11::class_<Simulator>& cls);
// simulate_lidar, the first of those.
void bind_simulator_lidar_method(pybind11::class_<Simulator>& cls);

}  // namespace orvik::optix
