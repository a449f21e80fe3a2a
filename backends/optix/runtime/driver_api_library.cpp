// The device build's driver calls: the driver library found by the dynamic
// loader, never linked, so that the module loads on machines without one.
#include <dlfcn.h>

#include "backends/optix/runtime/driver_api.h"

namespace orvik::optix::driver {
namespace {

// The static makes dlopen run once, on the first call, even with several threads calling. A failed
// load is kept too, so a driver that appears later is not seen by this process. The handle is
// never closed, which keeps the resolved entries callable.
void* driver_library() {
    static void* const library = dlopen("libcuda.so.1", RTLD_NOW | RTLD_LOCAL);
    return library;
}

// The library's entry `symbol` as a Fn, or null without the library or entry.
template <typename Fn>
Fn entry(const char* symbol) {
    void* library = driver_library();
    // The null test must come before dlsym: with glibc a null handle is RTLD_DEFAULT and would
    // search the whole process instead of failing. The cast is unchecked, so Fn has to match the
    // entry's real signature.
    return library == nullptr ? nullptr : reinterpret_cast<Fn>(dlsym(library, symbol));
}

}  // namespace

// Each call forwards to the library's entry (the _v2 ones where the driver
// versions them), resolved once.
#define ORVIK_DRIVER_FORWARD(symbol, Fn, ...) \
    static const auto fn = entry<Fn>(symbol); \
    return fn == nullptr ? CUDA_ERROR_NO_DEVICE : fn(__VA_ARGS__)

CUresult cuModuleLoadDataEx(CUmodule* module, const void* image, unsigned int num_options, int* options,
                            void** option_values) {
    using Fn = CUresult (*)(CUmodule*, const void*, unsigned int, int*, void**);
    // The macro's static belongs to this function, so the lookup happens on its first call and a
    // null result stays. Without the entry *module is left unwritten; read the status before the
    // handle.
    ORVIK_DRIVER_FORWARD("cuModuleLoadDataEx", Fn, module, image, num_options, options, option_values);
}

CUresult cuModuleGetFunction(CUfunction* function, CUmodule module, const char* name) {
    using Fn = CUresult (*)(CUfunction*, CUmodule, const char*);
    ORVIK_DRIVER_FORWARD("cuModuleGetFunction", Fn, function, module, name);
}

CUresult cuModuleUnload(CUmodule module) {
    using Fn = CUresult (*)(CUmodule);
    ORVIK_DRIVER_FORWARD("cuModuleUnload", Fn, module);
}

CUresult cuMemAlloc(CUdeviceptr* address, std::size_t bytes) {
    using Fn = CUresult (*)(CUdeviceptr*, std::size_t);
    // dlsym bypasses the macros by which CUDA's own header picks the _v2 entries, so the suffix is
    // spelled out; the unsuffixed symbol is the older ABI with 32-bit sizes and addresses.
    ORVIK_DRIVER_FORWARD("cuMemAlloc_v2", Fn, address, bytes);
}

CUresult cuMemFree(CUdeviceptr address) {
    using Fn = CUresult (*)(CUdeviceptr);
    ORVIK_DRIVER_FORWARD("cuMemFree_v2", Fn, address);
}

CUresult cuMemcpyHtoDAsync(CUdeviceptr destination, const void* source, std::size_t bytes, CUstream stream) {
    using Fn = CUresult (*)(CUdeviceptr, const void*, std::size_t, CUstream);
    ORVIK_DRIVER_FORWARD("cuMemcpyHtoDAsync_v2", Fn, destination, source, bytes, stream);
}

CUresult cuMemcpyDtoHAsync(void* destination, CUdeviceptr source, std::size_t bytes, CUstream stream) {
    using Fn = CUresult (*)(void*, CUdeviceptr, std::size_t, CUstream);
    // The destination may be read only once the stream has been synchronised.
    ORVIK_DRIVER_FORWARD("cuMemcpyDtoHAsync_v2", Fn, destination, source, bytes, stream);
}

CUresult cuLaunchKernel(CUfunction function, unsigned int grid_x, unsigned int grid_y, unsigned int grid_z,
                        unsigned int block_x, unsigned int block_y, unsigned int block_z, unsigned int shared_bytes,
                        CUstream stream, void** params, void** extra) {
    using Fn = CUresult (*)(CUfunction, unsigned int, unsigned int, unsigned int, unsigned int, unsigned int,
                            unsigned int, unsigned int, CUstream, void**, void**);
    ORVIK_DRIVER_FORWARD("cuLaunchKernel", Fn, function, grid_x, grid_y, grid_z, block_x, block_y, block_z,
                         shared_bytes, stream, params, extra);
}

CUresult cuStreamSynchronize(CUstream stream) {
    using Fn = CUresult (*)(CUstream);
    ORVIK_DRIVER_FORWARD("cuStreamSynchronize", Fn, stream);
}

#undef ORVIK_DRIVER_FORWARD

namespace {

// Asks the library, and answers itself for the codes of a missing library.
CUresult error_text(const char* symbol, CUresult code, const char** text, bool want_name) {
    using Fn = CUresult (*)(CUresult, const char**);
    // Looked up on each call: a static here would be shared by both callers and pin whichever
    // symbol came first.
    const auto fn = entry<Fn>(symbol);
    if (fn != nullptr) return fn(code, text);
    // Only the requested slot gets text. Code 100 yields "CUDA_ERROR_NO_DEVICE" as name and
    // returns 0; a code outside the table, such as 999, returns 1 and leaves *text untouched.
    const bool known = want_name ? known_driver_error(code, text, nullptr) : known_driver_error(code, nullptr, text);
    return known ? CUDA_SUCCESS : CUDA_ERROR_INVALID_VALUE;
}

}  // namespace

CUresult cuGetErrorName(CUresult code, const char** text) { return error_text("cuGetErrorName", code, text, true); }

CUresult cuGetErrorString(CUresult code, const char** text) {
    return error_text("cuGetErrorString", code, text, false);
}

}  // namespace orvik::optix::driver
