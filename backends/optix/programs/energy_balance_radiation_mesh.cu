// Multiband energy-balance module for scenes of meshes whose field programs read textures or states: the
// multiband ray generation and the miss and hit programs of its table
// (energy_balance_raygen.h).
#include "backends/optix/programs/energy_balance_raygen.h"

using namespace orvik::optix::programs;

ORVIK_LAUNCH_PARAMS(LaunchBlock);

ORVIK_PROGRAM(__raygen__eb_rrt_multiband) { energy_balance_multiband_raygen(params); }
ORVIK_PROGRAM(__closesthit__eb_rrt) { energy_balance_hit(params); }
ORVIK_PROGRAM(__anyhit__eb_rrt) { energy_balance_any_hit(params); }
ORVIK_PROGRAM(__miss__eb_rrt) { energy_balance_miss(); }

ORVIK_PROGRAM_SET(ORVIK_PROGRAM_ENTRY(__raygen__eb_rrt_multiband), ORVIK_PROGRAM_ENTRY(__closesthit__eb_rrt),
                  ORVIK_PROGRAM_ENTRY(__anyhit__eb_rrt), ORVIK_PROGRAM_ENTRY(__miss__eb_rrt));
