// Backward camera image, dynamic-spectrum module of the turbid variant. Its
// pipeline picks the turbid entry when the scene has optical turbid media.
#include "backends/optix/programs/backward_raygen.h"

using namespace orvik::optix::programs;

ORVIK_LAUNCH_PARAMS(LaunchBlock);

ORVIK_PROGRAM(__raygen__backward) { backward_raygen<BackwardSpectrum::in_buffers>(params, false); }
ORVIK_PROGRAM(__raygen__backward_turbid) { backward_raygen<BackwardSpectrum::in_buffers>(params, true); }

ORVIK_PROGRAM_SET(ORVIK_PROGRAM_ENTRY(__raygen__backward), ORVIK_PROGRAM_ENTRY(__raygen__backward_turbid));
