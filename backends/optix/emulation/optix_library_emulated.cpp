// The emulation build's loader: the emulator stands where the driver's
// library would, as the driver seam describes it.
#include "backends/optix/emulation/optix_emulator.h"
#include "backends/optix/emulation/seam.h"
#include "backends/optix/runtime/optix_library.h"

namespace orvik::optix {
namespace {

// Looks up the driver state when the query runs, so a result set after the function was found
// still applies.
OptixResult emulated_query(int abi, unsigned num_options, const int* keys, const void** values, void* table,
                           size_t size) {
    const emulation::DriverState driver = emulation::driver_state();
    // A query_result state passes its code on; other kinds give OPTIX_SUCCESS, or 0, which leaves
    // the ABI and table size checks to query_function_table.
    const auto result =
        driver.kind == emulation::DriverState::query_result ? static_cast<OptixResult>(driver.result) : OPTIX_SUCCESS;
    return emulation::query_function_table(abi, num_options, keys, values, table, size, result);
}

}  // namespace

// Writes *code only when returning null. A failing table query is still found here, and its result
// appears once the caller invokes it.
OptixQueryFunctionTableFn find_optix_query_function(int* code) {
    switch (emulation::driver_state().kind) {
        case emulation::DriverState::absent: *code = OPTIX_ERROR_LIBRARY_NOT_FOUND; return nullptr;
        case emulation::DriverState::no_entry: *code = OPTIX_ERROR_ENTRY_SYMBOL_NOT_FOUND; return nullptr;
        default: return &emulated_query;
    }
}

void install_scene_launch_params_reader(SceneLaunchParamsReader reader) {
    emulation::set_scene_launch_params_reader(reader);
}

}  // namespace orvik::optix
