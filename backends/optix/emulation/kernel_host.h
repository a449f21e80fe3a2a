// What a CUDA kernel body sees when the host compiler builds it for the
// emulated device: the launch coordinates as thread-local values and the
// atomics as std::atomic_ref. Kernels stay the same source in both builds.
#pragma once

#include <cuda_runtime_api.h>

#include <atomic>
#include <functional>

extern thread_local uint3 threadIdx;
extern thread_local uint3 blockIdx;
extern thread_local dim3 blockDim;
extern thread_local dim3 gridDim;

namespace orvik::emulation {

// Runs body once per thread of grid x block, blocks spread over the worker
// pool, each block's threads in order on one worker, with the coordinates
// set. Counted as "cudaLaunchKernel"; an armed failure runs nothing and
// leaves cudaErrorLaunchFailure for cudaGetLastError.
void launch_kernel(dim3 grid, dim3 block, const std::function<void()>& body);

// Runs body over grid x block as launch_kernel does, uncounted and unarmed.
void run_grid(dim3 grid, dim3 block, const std::function<void()>& body);

}  // namespace orvik::emulation

template <typename T>
inline T atomicAdd(T* address, T value) {
    return std::atomic_ref<T>(*address).fetch_add(value);
}
template <typename T>
inline T atomicExch(T* address, T value) {
    return std::atomic_ref<T>(*address).exchange(value);
}
template <typename T>
inline T atomicCAS(T* address, T compare, T value) {
    std::atomic_ref<T>(*address).compare_exchange_strong(compare, value);
    return compare;
}
namespace orvik::emulation {
// Stores value where better(value, current) holds; returns the old value.
template <typename T, typename Better>
inline T atomic_replace_if(T* address, T value, Better better) {
    std::atomic_ref<T> ref(*address);
    T old = ref.load();
    while (better(value, old) && !ref.compare_exchange_weak(old, value)) {
    }
    return old;
}
}  // namespace orvik::emulation
template <typename T>
inline T atomicMax(T* address, T value) {
    return orvik::emulation::atomic_replace_if(address, value, [](T a, T b) { return b < a; });
}
template <typename T>
inline T atomicMin(T* address, T value) {
    return orvik::emulation::atomic_replace_if(address, value, [](T a, T b) { return a < b; });
}
template <typename T>
inline T atomicOr(T* address, T value) {
    return std::atomic_ref<T>(*address).fetch_or(value);
}
template <typename T>
inline T atomicAnd(T* address, T value) {
    return std::atomic_ref<T>(*address).fetch_and(value);
}
inline void __threadfence() { std::atomic_thread_fence(std::memory_order_seq_cst); }
