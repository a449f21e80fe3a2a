// Finding the OptiX entry-point table query of the display driver.
#pragma once

#include "backends/optix/optix_api/optix_api.h"

namespace orvik::optix {

// The "optixQueryFunctionTable" export of the driver's OptiX library (given
// as "nvoptix.dll"; elsewhere the platform's own name), or null with *code
// set to 7804 when no library loads or 7805 when it lacks the export. The
// library stays loaded for the life of the process.
OptixQueryFunctionTableFn find_optix_query_function(int* code);

}  // namespace orvik::optix
