// The passive microwave image: one launch index per pixel.
#include "backends/optix/programs/microwave_raygen.h"

using namespace orvik::optix::programs;

ORVIK_LAUNCH_PARAMS(MicrowaveLaunchParams);

ORVIK_PROGRAM(__raygen__passive_mw) { microwave_pixel<false>(params); }

ORVIK_PROGRAM_SET(ORVIK_PROGRAM_ENTRY(__raygen__passive_mw));
