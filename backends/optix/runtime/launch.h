// The one launch convention of the module's one-dimensional kernels: blocks
// of 128 threads over n items on the default stream, the launch checked with
// its launch tag, then the device waited for and checked with the execution
// tag; only then may results be read. Include from CUDA sources only.
#pragma once

#include <cuda_runtime_api.h>

#include <cstdint>

#include <utility>

#include "backends/optix/runtime/checks.h"

#if defined(ORVIK_NV_EMULATION)
#include "backends/optix/emulation/kernel_host.h"
#endif

namespace orvik::optix {

inline constexpr int kLaunchBlockSize = 128;

// The typed pointer of a device address held as an integer (CUdeviceptr).
template <class T>
T* device_pointer(unsigned long long address) {
    return reinterpret_cast<T*>(static_cast<std::uintptr_t>(address));
}

// Blocks for n >= 1 items: (n + 127) / 128, without overflow near the top of int.
inline constexpr int launch_block_count(int n) {
    return static_cast<int>((static_cast<long long>(n) + kLaunchBlockSize - 1) / kLaunchBlockSize);
}

#if defined(__CUDACC__) || defined(ORVIK_NV_EMULATION)

// As launch_items, with a failed check reported by fail(tag, status), which
// throws the launcher's own error form.
template <class Fail, typename... Params, typename... Args>
void launch_items_reporting(Fail&& fail, void (*kernel)(Params...), int n, const char* launch_tag,
                            const char* execution_tag, Args&&... args) {
    // An earlier refused call (a failed allocation) was reported by its own
    // check but leaves its error for cudaGetLastError: it is not this launch's.
    (void)cudaGetLastError();
#if defined(ORVIK_NV_EMULATION)
    emulation::launch_kernel(dim3(launch_block_count(n)), dim3(kLaunchBlockSize), [&] { kernel(args...); });
#else
    // clang-format off
    kernel<<<launch_block_count(n), kLaunchBlockSize>>>(std::forward<Args>(args)...);
    // clang-format on
#endif
    if (const cudaError_t status = cudaGetLastError(); status != cudaSuccess) fail(launch_tag, status);
    if (const cudaError_t status = cudaDeviceSynchronize(); status != cudaSuccess) fail(execution_tag, status);
}

// Runs kernel(args...) over n >= 1 items (the caller refused n < 1 with its
// own message). Throws "<launch_tag>: <text>" or "<execution_tag>: <text>".
template <typename... Params, typename... Args>
void launch_items(void (*kernel)(Params...), int n, const char* launch_tag, const char* execution_tag, Args&&... args) {
    launch_items_reporting([](const char* tag, cudaError_t status) { tagged_cuda_check(status, tag); }, kernel, n,
                           launch_tag, execution_tag, std::forward<Args>(args)...);
}

// Queues kernel(args...) over blocks x block_size threads on stream, without
// waiting and without checking: the caller reads cudaGetLastError.
template <typename... Params, typename... Args>
void queue_kernel(void (*kernel)(Params...), unsigned int blocks, int block_size, cudaStream_t stream, Args&&... args) {
#if defined(ORVIK_NV_EMULATION)
    (void)stream;
    emulation::launch_kernel(dim3(blocks), dim3(block_size), [&] { kernel(args...); });
#else
    // clang-format off
    kernel<<<blocks, block_size, 0, stream>>>(std::forward<Args>(args)...);
    // clang-format on
#endif
}

#endif

}  // namespace orvik::optix
