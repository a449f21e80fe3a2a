// The few CUDA driver-API calls of the module's driver-loaded kernels, in
// the module's own declarations. The device build reaches the driver library
// when the machine has one (every call fails with CUDA_ERROR_NO_DEVICE when
// it has none); the host-emulation build serves them on the emulated device.
#pragma once

#include <cuda_runtime_api.h>

#include <cstddef>

namespace orvik::optix::driver {

using CUresult = int;
inline constexpr CUresult CUDA_SUCCESS = 0;
inline constexpr CUresult CUDA_ERROR_INVALID_VALUE = 1;
inline constexpr CUresult CUDA_ERROR_OUT_OF_MEMORY = 2;
inline constexpr CUresult CUDA_ERROR_NO_DEVICE = 100;
inline constexpr CUresult CUDA_ERROR_INVALID_IMAGE = 200;
inline constexpr CUresult CUDA_ERROR_INVALID_PTX = 218;
inline constexpr CUresult CUDA_ERROR_INVALID_HANDLE = 400;
inline constexpr CUresult CUDA_ERROR_NOT_FOUND = 500;
inline constexpr CUresult CUDA_ERROR_LAUNCH_FAILED = 719;

struct CUmod_st;
struct CUfunc_st;
using CUmodule = CUmod_st*;
using CUfunction = CUfunc_st*;
using CUdeviceptr = unsigned long long;
// The driver's stream handle is the runtime's.
using CUstream = cudaStream_t;

// Loads a module from image (PTX text ending in NUL); options: count, kinds, values.
CUresult cuModuleLoadDataEx(CUmodule* module, const void* image, unsigned int num_options, int* options,
                            void** option_values);
CUresult cuModuleGetFunction(CUfunction* function, CUmodule module, const char* name);
CUresult cuModuleUnload(CUmodule module);
CUresult cuMemAlloc(CUdeviceptr* address, std::size_t bytes);
CUresult cuMemFree(CUdeviceptr address);
CUresult cuMemcpyHtoDAsync(CUdeviceptr destination, const void* source, std::size_t bytes, CUstream stream);
CUresult cuMemcpyDtoHAsync(void* destination, CUdeviceptr source, std::size_t bytes, CUstream stream);
// params: one address per kernel parameter, pointing at its value.
CUresult cuLaunchKernel(CUfunction function, unsigned int grid_x, unsigned int grid_y, unsigned int grid_z,
                        unsigned int block_x, unsigned int block_y, unsigned int block_z, unsigned int shared_bytes,
                        CUstream stream, void** params, void** extra);
CUresult cuStreamSynchronize(CUstream stream);
// Set *text to the code's name or description; CUDA_ERROR_INVALID_VALUE for
// a code they do not know.
CUresult cuGetErrorName(CUresult code, const char** text);
CUresult cuGetErrorString(CUresult code, const char** text);

// The name and description of the codes these calls return on their own
// (no driver library, the emulated device); false for any other code.
inline bool known_driver_error(CUresult code, const char** name, const char** description) {
    struct Entry {
        CUresult code;
        const char* name;
        const char* description;
    };
    static constexpr Entry kEntries[] = {
        {CUDA_SUCCESS, "CUDA_SUCCESS", "no error"},
        {CUDA_ERROR_INVALID_VALUE, "CUDA_ERROR_INVALID_VALUE", "invalid argument"},
        {CUDA_ERROR_OUT_OF_MEMORY, "CUDA_ERROR_OUT_OF_MEMORY", "out of memory"},
        {CUDA_ERROR_NO_DEVICE, "CUDA_ERROR_NO_DEVICE", "no CUDA-capable device is detected"},
        {CUDA_ERROR_INVALID_IMAGE, "CUDA_ERROR_INVALID_IMAGE", "device kernel image is invalid"},
        {CUDA_ERROR_INVALID_PTX, "CUDA_ERROR_INVALID_PTX", "a PTX JIT compilation failed"},
        {CUDA_ERROR_INVALID_HANDLE, "CUDA_ERROR_INVALID_HANDLE", "invalid resource handle"},
        {CUDA_ERROR_NOT_FOUND, "CUDA_ERROR_NOT_FOUND", "named symbol not found"},
        {CUDA_ERROR_LAUNCH_FAILED, "CUDA_ERROR_LAUNCH_FAILED", "unspecified launch failure"},
    };
    for (const Entry& entry : kEntries) {
        if (entry.code == code) {
            if (name != nullptr) *name = entry.name;
            if (description != nullptr) *description = entry.description;
            return true;
        }
    }
    return false;
}

}  // namespace orvik::optix::driver
