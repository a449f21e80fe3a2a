// Module function simulate_four_component_cpu of _trace_cpu.
#pragma once

#include <pybind11/pybind11.h>

namespace orvik::embree {

// Adds simulate_four_component_cpu(scene, num_samples=64,
// terrain_instance_id=-1, num_threads=0) -> dict to the module.
void bind_four_component_function(pybind11::module_& m);

}  // namespace orvik::embree
