// Forward fPAR and BRF photons; the turbid entry traces scenes with optical
// turbid media.
#include "backends/optix/programs/photon_raygen.h"

using namespace orvik::optix::programs;

ORVIK_LAUNCH_PARAMS(LaunchBlock);

ORVIK_PROGRAM(__raygen__forward) { forward_raygen(params, false); }
ORVIK_PROGRAM(__raygen__forward_turbid) { forward_raygen(params, true); }

ORVIK_PROGRAM_SET(ORVIK_PROGRAM_ENTRY(__raygen__forward), ORVIK_PROGRAM_ENTRY(__raygen__forward_turbid));
