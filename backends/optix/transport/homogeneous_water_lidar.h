// The module's runner of the homogeneous-water LiDAR diagnostic: the caller's
// PTX kernel `homogeneousWaterLidar`, loaded and run through the driver API.
#pragma once

#include <string>

#include "backends/optix/runtime/optix_context.h"
#include "models/homogeneous_water_lidar.h"

namespace orvik::optix {

// Evaluates request with the kernel of the PTX artifact at path, once in one
// thread on the context's stream; the module, its compilation and the two
// allocations live for this call alone. Throws std::runtime_error ending "No
// fallback was performed." on every failure.
integrator::HomogeneousWaterLidarRun run_homogeneous_water_lidar(
    const OptiXContext& context, const std::string& path, const integrator::HomogeneousWaterLidarRequest& request);

// The bytes of the file at path (empty for an empty file); throws
// "OptiX bathymetric LiDAR artifact is missing: <path>. No fallback was
// performed." when it cannot be opened.
std::string read_bathymetric_lidar_artifact(const std::string& path);

// Returns when code is 0; else throws "OptiX bathymetric LiDAR: <operation>
// failed (<name>: <description>). No fallback was performed.", either text
// "unknown" when the driver has none.
void check_bathymetric_driver_call(int code, const std::string& operation);

}  // namespace orvik::optix
