// Energy-balance radiation module: the single-band ray generation over
// (triangle, instance, sample) and the miss and hit programs of its table,
// one of each for both ray types (energy_balance_raygen.h).
#include "backends/optix/programs/energy_balance_raygen.h"
#include "backends/optix/programs/hit_expansion.h"

using namespace orvik::optix::programs;

ORVIK_LAUNCH_PARAMS(LaunchBlock);

ORVIK_PROGRAM(__raygen__eb_rrt) { energy_balance_raygen(params); }

// A shadow trace carries no record: it comes back marked blocked.
ORVIK_PROGRAM(__closesthit__eb_rrt) {
    orvik::optix::PathHit* slot = payload_pointer<orvik::optix::PathHit>();
    if (slot == nullptr) {
        optixSetPayload_0(1);
        return;
    }
    *slot = expand_trace_hit(params);
}

ORVIK_PROGRAM(__miss__eb_rrt) {
    orvik::optix::PathHit* slot = payload_pointer<orvik::optix::PathHit>();
    if (slot == nullptr) return;
    orvik::optix::PathHit miss;
    miss.t = optixGetRayTmax();
    *slot = miss;
}

ORVIK_PROGRAM_SET(ORVIK_PROGRAM_ENTRY(__raygen__eb_rrt), ORVIK_PROGRAM_ENTRY(__closesthit__eb_rrt),
                  ORVIK_PROGRAM_ENTRY(__miss__eb_rrt));
