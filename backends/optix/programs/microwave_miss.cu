// A microwave ray that meets nothing leaves a miss record where its payload
// points.
#include "backends/optix/programs/microwave_launch.h"
#include "backends/optix/programs/program_api.h"

using namespace orvik::optix::programs;

ORVIK_LAUNCH_PARAMS(MicrowaveLaunchParams);

ORVIK_PROGRAM(__miss__mw_radiance) {
    MicrowaveHit miss{};
    miss.t = optixGetRayTmax();
    miss.material_id = -1;
    miss.instance = -1;
    *payload_pointer<MicrowaveHit>() = miss;
}

ORVIK_PROGRAM_SET(ORVIK_PROGRAM_ENTRY(__miss__mw_radiance));
