// Forward fPAR and BRF photons. The turbid entry exists for
// the pipeline's second ray generation; the host refuses scenes with optical
// turbid media before any launch, so it traces nothing.
#include "backends/optix/programs/photon_raygen.h"

using namespace orvik::optix::programs;

ORVIK_LAUNCH_PARAMS(LaunchBlock);

ORVIK_PROGRAM(__raygen__forward) { forward_raygen(params); }
ORVIK_PROGRAM(__raygen__forward_turbid) {}

ORVIK_PROGRAM_SET(ORVIK_PROGRAM_ENTRY(__raygen__forward), ORVIK_PROGRAM_ENTRY(__raygen__forward_turbid));
