// The emulator's side of the function-table seam.
#pragma once

#include "backends/optix/optix_api/optix_api.h"

namespace orvik::emulation {

// Fills table with the emulator's entry points and returns `result`, or the
// refusal of a wrong ABI version or table size when result is 0.
OptixResult query_function_table(int abi, unsigned num_options, const int* keys, const void** values, void* table,
                                 size_t size, OptixResult result);

}  // namespace orvik::emulation
