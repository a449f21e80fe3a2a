// Reads the artifact; the driver-API evaluation of its kernel is not in this
// build yet, and says so instead of answering.
#include "backends/optix/transport/homogeneous_water_lidar.h"

#include <fstream>
#include <stdexcept>

namespace orvik::optix {

integrator::HomogeneousWaterLidarRun run_homogeneous_water_lidar(const OptiXContext&, const std::string& path,
                                                                 const integrator::HomogeneousWaterLidarRequest&) {
    std::ifstream artifact(path, std::ios::binary);
    if (!artifact) {
        throw std::runtime_error("OptiX bathymetric LiDAR artifact is missing: " + path +
                                 ". No fallback was performed.");
    }
    throw std::runtime_error(
        "OptiX bathymetric LiDAR: the driver-API kernel runner is not built into this module. No fallback was "
        "performed.");
}

}  // namespace orvik::optix
