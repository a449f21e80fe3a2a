// The CPU runner of the homogeneous-water LiDAR diagnostic and the module
// function `_debug_homogeneous_water_lidar_embree`.
#pragma once

#include "models/homogeneous_water_lidar.h"

#include <pybind11/pybind11.h>

namespace orvik::embree {

// Evaluates the request on the calling thread. The execution names executor
// "embree.cpp.homogeneous_water_lidar" (workflow lidar_waveform, native), with
// pipeline_create_jit_seconds 0 and dispatch_seconds the evaluation time (s).
integrator::HomogeneousWaterLidarRun run_homogeneous_water_lidar(const integrator::HomogeneousWaterLidarRequest& request);

// _debug_homogeneous_water_lidar_embree(request): parse, run, result dict.
pybind11::dict debug_homogeneous_water_lidar(const pybind11::dict& request);

}  // namespace orvik::embree

namespace orvik::integrator {

// Binding of the native model "integrator.homogeneous_water_lidar" in the CPU
// module.
void bind_homogeneous_water_lidar(pybind11::module_& m);

}  // namespace orvik::integrator
