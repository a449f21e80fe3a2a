// Time-resolved active (LiDAR) beams, constant-material variant.
#include "backends/optix/programs/lidar_raygen.h"

using namespace orvik::optix::programs;

ORVIK_LAUNCH_PARAMS(LaunchBlock);

ORVIK_PROGRAM(__raygen__lidar) { lidar_raygen(params); }

ORVIK_PROGRAM_SET(ORVIK_PROGRAM_ENTRY(__raygen__lidar));
