// The module's runner of the homogeneous-water LiDAR diagnostic.
#pragma once

#include <string>

#include "backends/optix/runtime/optix_context.h"
#include "models/homogeneous_water_lidar.h"

namespace orvik::optix {

// Evaluates request with the kernel of the PTX artifact at path on the
// context's stream. Throws std::runtime_error ending "No fallback was
// performed." on every failure.
integrator::HomogeneousWaterLidarRun run_homogeneous_water_lidar(
    const OptiXContext& context, const std::string& path, const integrator::HomogeneousWaterLidarRequest& request);

}  // namespace orvik::optix
