// Finding the OptiX entry-point table query of the display driver, and the
// other seam whose definition differs between the device and emulation builds.
#pragma once

#include <cstdint>
#include <vector>

#include "backends/optix/optix_api/optix_api.h"

namespace orvik::optix {

// The "optixQueryFunctionTable" export of the driver's OptiX library (given
// as "nvoptix.dll"; elsewhere the platform's own name), or null with *code
// set to 7804 when no library loads or 7805 when it lacks the export. The
// library stays loaded for the life of the process.
OptixQueryFunctionTableFn find_optix_query_function(int* code);

// Hands the emulated device the module's reader of a Python scene's launch
// block, which the emulator's test seam calls; the device build has no use
// for it. One entry point serves both builds of the module.
using SceneLaunchParamsReader = std::vector<std::uint8_t> (*)(void* python_scene);
void install_scene_launch_params_reader(SceneLaunchParamsReader reader);

}  // namespace orvik::optix
