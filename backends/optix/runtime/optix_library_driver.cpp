// The device build's loader: the driver's own OptiX library, found by the
// dynamic loader, never linked.
#include <dlfcn.h>

#include "backends/optix/runtime/optix_library.h"

namespace orvik::optix {

OptixQueryFunctionTableFn find_optix_query_function(int* code) {
    // Linux drivers ship the library as libnvoptix.so.1.
    void* library = dlopen("libnvoptix.so.1", RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        *code = OPTIX_ERROR_LIBRARY_NOT_FOUND;
        return nullptr;
    }
    void* symbol = dlsym(library, "optixQueryFunctionTable");
    if (symbol == nullptr) {
        *code = OPTIX_ERROR_ENTRY_SYMBOL_NOT_FOUND;
        return nullptr;
    }
    return reinterpret_cast<OptixQueryFunctionTableFn>(symbol);
}

void install_scene_launch_params_reader(SceneLaunchParamsReader) {}

}  // namespace orvik::optix
