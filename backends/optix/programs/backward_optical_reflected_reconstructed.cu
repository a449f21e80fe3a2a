// Backward camera image, static-spectrum module of the reflected reconstructed variant.
#include "backends/optix/programs/backward_raygen.h"

using namespace orvik::optix::programs;

ORVIK_LAUNCH_PARAMS(LaunchBlock);

ORVIK_PROGRAM(__raygen__backward) { backward_raygen<BackwardSpectrum::in_registers>(params, false); }

ORVIK_PROGRAM_SET(ORVIK_PROGRAM_ENTRY(__raygen__backward));
