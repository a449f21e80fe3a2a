// Irradiance-map (flux) photons.
#include "backends/optix/programs/photon_raygen.h"

using namespace orvik::optix::programs;

ORVIK_LAUNCH_PARAMS(LaunchBlock);

ORVIK_PROGRAM(__raygen__flux) { flux_raygen(params); }

ORVIK_PROGRAM_SET(ORVIK_PROGRAM_ENTRY(__raygen__flux));
