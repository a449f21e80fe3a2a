// The miss programs every optical pipeline links: a radiance ray that meets
// nothing leaves a miss record (distance = its tmax) where its payload
// points; a shadow ray that meets nothing is left unblocked.
#include "backends/optix/programs/launch_block.h"
#include "backends/optix/programs/path_records.h"
#include "backends/optix/programs/program_api.h"

ORVIK_LAUNCH_PARAMS(orvik::optix::programs::LaunchBlock);

ORVIK_PROGRAM(__miss__radiance) {
    orvik::optix::PathHit miss;
    miss.t = optixGetRayTmax();
    *orvik::optix::programs::payload_pointer<orvik::optix::PathHit>() = miss;
}

ORVIK_PROGRAM(__miss__shadow) { optixSetPayload_0(0); }

ORVIK_PROGRAM_SET(ORVIK_PROGRAM_ENTRY(__miss__radiance), ORVIK_PROGRAM_ENTRY(__miss__shadow));
