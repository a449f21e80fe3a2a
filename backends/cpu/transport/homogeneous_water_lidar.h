// The CPU runner of the homogeneous-water LiDAR diagnostic.
#pragma once

#include "models/homogeneous_water_lidar.h"

namespace orvik::embree {

// Evaluates the request on the calling thread. The execution names executor
// "embree.cpp.homogeneous_water_lidar" (workflow lidar_waveform, native), with
// pipeline_create_jit_seconds 0 and dispatch_seconds the evaluation time (s).
integrator::HomogeneousWaterLidarRun run_homogeneous_water_lidar(
    const integrator::HomogeneousWaterLidarRequest& request);

}  // namespace orvik::embree
