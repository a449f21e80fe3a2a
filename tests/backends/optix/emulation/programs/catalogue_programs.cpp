// Every entry function the pipeline catalogue names, each doing nothing: the
// module files of the catalogue tests name this set.
#include "backends/optix/programs/program_api.h"

namespace {

struct NoParams {
    int unused;
};

}  // namespace

ORVIK_LAUNCH_PARAMS(NoParams);

ORVIK_PROGRAM(nothing) {}

ORVIK_PROGRAM_SET({"__raygen__backward", &nothing}, {"__raygen__backward_turbid", &nothing},
                  {"__raygen__forward", &nothing}, {"__raygen__forward_turbid", &nothing}, {"__raygen__flux", &nothing},
                  {"__raygen__lidar", &nothing}, {"__raygen__four_component", &nothing}, {"__raygen__eb_rrt", &nothing},
                  {"__miss__eb_rrt", &nothing}, {"__closesthit__eb_rrt", &nothing}, {"__anyhit__eb_rrt", &nothing},
                  {"__raygen__eb_rrt_multiband", &nothing}, {"__raygen__turbid_leaf_rrt", &nothing},
                  {"__raygen__passive_mw", &nothing}, {"__miss__mw_radiance", &nothing},
                  {"__closesthit__mw_radiance", &nothing}, {"__raygen__active_mw", &nothing});
