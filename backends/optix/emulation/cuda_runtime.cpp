// The CUDA runtime of the host-emulation build: one emulated device whose
// memory is host memory kept in a registry of live allocations, so that a
// double free or a copy outside an allocation is refused instead of
// corrupting memory. Everything is synchronous; streams and events are
// tokens.
#include <cuda_runtime_api.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <map>
#include <mutex>
#include <set>

#include "core/runtime/parallel_for.h"
#include "backends/optix/emulation/device_memory.h"
#include "backends/optix/emulation/held_across_forks.h"
#include "backends/optix/emulation/kernel_host.h"
#include "backends/optix/emulation/seam.h"

// Stands in for the CUDA runtime by serving its calls from host memory and host threads.
// Allocation, release, range checks, streams and events share one Runtime object, and its mutex is
// held only while that state is read or changed, not during a copy or a kernel run. Kernels run
// through run_grid, which sets the four index variables below on the executing thread before it
// calls the body. A failing entry point goes through fail, which returns the status and keeps it
// per thread until cudaGetLastError reads and clears it. The mutex is not recursive, so code that
// holds it must use range_valid_locked rather than range_valid.
thread_local uint3 threadIdx;
thread_local uint3 blockIdx;
thread_local dim3 blockDim;
thread_local dim3 gridDim;

namespace orvik::emulation {
namespace {

constexpr std::uint64_t kTotalMemory = 8ull << 30;
// aligned_alloc needs a power of two here and a size that is a multiple of it, hence the rounding
// in device_allocate.
constexpr size_t kAlignment = 256;
constexpr int kDriverVersion = 13000;  // CUDA 13.0

bool no_driver() { return driver_state().kind == DriverState::none; }

struct Runtime {
    std::mutex mutex;
    std::map<std::uintptr_t, size_t> allocations;  // start -> bytes
    // Sum of the requested sizes in allocations, not the rounded ones. It never exceeds
    // kTotalMemory, so subtracting it from that total cannot wrap.
    std::uint64_t live_bytes = 0;
    // Tokens now alive. A handle is looked up here before it is dereferenced or deleted, so an
    // unknown or already destroyed one is refused.
    std::set<void*> streams;
    std::set<void*> events;
    FreeListener free_listener = nullptr;
};

// Declared ahead of runtime(), which names it as a template argument, while its body in turn calls
// runtime().
std::mutex& runtime_mutex();

Runtime& runtime() {
    // Never destroyed: a daemon thread's run may still use it while the
    // process exits.
    static Runtime& r = *new Runtime;
    // Reached on every call but registers once. Since the mutex is only obtained through
    // runtime(), the fork handlers are in place before it is first locked.
    hold_across_forks<std::mutex, &runtime_mutex>();
    return r;
}

std::mutex& runtime_mutex() { return runtime().mutex; }

thread_local cudaError_t last_error = cudaSuccess;

// Success never resets last_error, so an earlier failure stays readable after later calls succeed.
cudaError_t fail(cudaError_t status) {
    last_error = status;
    return status;
}

// The allocation holding [address, address + bytes); caller holds the mutex.
bool range_valid_locked(std::uintptr_t address, size_t bytes) {
    auto& allocations = runtime().allocations;
    // upper_bound finds the first allocation starting after address, so the one before it is the
    // only candidate. When there is none before it, as for a null address, the range is refused.
    auto it = allocations.upper_bound(address);
    if (it == allocations.begin()) return false;
    --it;
    // Comparing bytes with the size first keeps the last subtraction from wrapping, and no end
    // address is computed that could overflow. For 1000 bytes at 4096, a range of 900 at 4196
    // passes (100 <= 100), while 901 fails (100 <= 99).
    return address >= it->first && bytes <= it->second && address - it->first <= it->second - bytes;
}

bool range_valid(const void* address, size_t bytes) {
    std::lock_guard lock(runtime().mutex);
    return range_valid_locked(reinterpret_cast<std::uintptr_t>(address), bytes);
}

// What a cudaEvent_t points to: the host time of its creation or latest record.
struct EventToken {
    std::chrono::steady_clock::time_point time;
};

}  // namespace

bool device_range_valid(std::uintptr_t address, size_t bytes) {
    std::lock_guard lock(runtime().mutex);
    return range_valid_locked(address, bytes);
}

// Holds a single listener: a later call replaces the earlier one, and null turns notification off.
void set_free_listener(FreeListener listener) {
    std::lock_guard lock(runtime().mutex);
    runtime().free_listener = listener;
}

std::pair<std::uint64_t, std::uint64_t> live_allocations() {
    std::lock_guard lock(runtime().mutex);
    return {runtime().allocations.size(), runtime().live_bytes};
}

std::uint64_t live_streams() {
    std::lock_guard lock(runtime().mutex);
    return runtime().streams.size();
}

// Returns nothing, so a refused launch shows only in the calling thread's last error, and the body
// does not run at all.
void launch_kernel(dim3 grid, dim3 block, const std::function<void()>& body) {
    if (count_call("cudaLaunchKernel")) {
        fail(cudaErrorLaunchFailure);
        return;
    }
    // A grid the device cannot take is refused, as the device does.
    if (grid.x < 1 || grid.x > 2147483647u || grid.y < 1 || grid.y > 65535 || grid.z < 1 || grid.z > 65535) {
        fail(cudaErrorInvalidConfiguration);
        return;
    }
    run_grid(grid, block, body);
}

// Blocks are spread over parallel_for. Inside a block the threads run one after another on one
// host thread, x fastest, each body finishing before the next starts, so a body cannot wait for
// another thread of its block.
void run_grid(dim3 grid, dim3 block, const std::function<void()>& body) {
    // Widened to size_t before multiplying, because the product of the three grid sizes can exceed
    // 32 bits.
    const size_t blocks = size_t{grid.x} * grid.y * grid.z;
    parallel_for(blocks, 1, 0, [&](size_t begin, size_t end) {
        // Set inside the lambda because these variables are thread-local: values set by the caller
        // would not reach another thread running the range.
        gridDim = grid;
        blockDim = block;
        for (size_t b = begin; b < end; ++b) {
            // Unflattens the block number with x fastest, then y, then z. In a 4 x 3 x 2 grid,
            // block 17 gives x = 17 % 4 = 1, y = 4 % 3 = 1 and z = 4 / 3 = 1, and back again 1 + 1
            // * 4 + 1 * 12 = 17.
            blockIdx = uint3{static_cast<unsigned>(b % grid.x), static_cast<unsigned>(b / grid.x % grid.y),
                             static_cast<unsigned>(b / grid.x / grid.y)};
            for (unsigned z = 0; z < block.z; ++z) {
                for (unsigned y = 0; y < block.y; ++y) {
                    for (unsigned x = 0; x < block.x; ++x) {
                        threadIdx = uint3{x, y, z};
                        body();
                    }
                }
            }
        }
    });
}

void* device_allocate(size_t size) {
    std::lock_guard lock(runtime().mutex);
    // Also bounds size to the device total, so the rounding below cannot overflow.
    if (size > kTotalMemory - runtime().live_bytes) return nullptr;
    // A request of 0 still gets a real block of 256 bytes, and 257 becomes 512.
    const size_t rounded = (std::max<size_t>(size, 1) + kAlignment - 1) / kAlignment * kAlignment;
    void* memory = std::aligned_alloc(kAlignment, rounded);
    if (memory == nullptr) return nullptr;
    // Records the requested size, so an access to the padding added by rounding is refused as out
    // of range.
    runtime().allocations.emplace(reinterpret_cast<std::uintptr_t>(memory), size);
    runtime().live_bytes += size;
    return memory;
}

// Only the exact start of a live allocation is accepted; a pointer into its middle is not found.
bool device_release(void* ptr) {
    FreeListener listener = nullptr;
    {
        std::lock_guard lock(runtime().mutex);
        auto it = runtime().allocations.find(reinterpret_cast<std::uintptr_t>(ptr));
        if (it == runtime().allocations.end()) return false;
        runtime().live_bytes -= it->second;
        // Removed from the registry under the lock, so of two racing releases of one address only
        // one goes on to free it.
        runtime().allocations.erase(it);
        listener = runtime().free_listener;
    }
    // Called without the mutex, so the listener may use functions that lock it. It must run before
    // the free: until then the address cannot be handed out again, so whatever is keyed by it is
    // dropped before a new allocation can take its place.
    if (listener != nullptr) listener(reinterpret_cast<std::uintptr_t>(ptr));
    std::free(ptr);
    return true;
}

}  // namespace orvik::emulation

using namespace orvik::emulation;

extern "C" {

const char* cudaGetErrorString(cudaError_t error) {
    count_call("cudaGetErrorString");
    switch (error) {
        case cudaSuccess: return "no error";
        case cudaErrorInvalidValue: return "invalid argument";
        case cudaErrorMemoryAllocation: return "out of memory";
        case cudaErrorInvalidDevice: return "invalid device ordinal";
        case cudaErrorInvalidResourceHandle: return "invalid resource handle";
        case cudaErrorLaunchFailure: return "unspecified launch failure";
        case cudaErrorNoDevice: return "no CUDA-capable device is detected";
        case cudaErrorInvalidConfiguration: return "invalid configuration argument";
        case cudaErrorInsufficientDriver: return "CUDA driver version is insufficient for CUDA runtime version";
        default: return "unknown error";
    }
}

const char* cudaGetErrorName(cudaError_t error) {
    switch (error) {
        case cudaSuccess: return "cudaSuccess";
        case cudaErrorInvalidValue: return "cudaErrorInvalidValue";
        case cudaErrorMemoryAllocation: return "cudaErrorMemoryAllocation";
        case cudaErrorInvalidDevice: return "cudaErrorInvalidDevice";
        case cudaErrorInvalidResourceHandle: return "cudaErrorInvalidResourceHandle";
        case cudaErrorLaunchFailure: return "cudaErrorLaunchFailure";
        case cudaErrorNoDevice: return "cudaErrorNoDevice";
        case cudaErrorInvalidConfiguration: return "cudaErrorInvalidConfiguration";
        case cudaErrorInsufficientDriver: return "cudaErrorInsufficientDriver";
        default: return "cudaErrorUnknown";
    }
}

// Reading clears the status for this thread; cudaPeekAtLastError leaves it in place.
cudaError_t cudaGetLastError(void) {
    const cudaError_t status = last_error;
    last_error = cudaSuccess;
    return status;
}

cudaError_t cudaPeekAtLastError(void) { return last_error; }

// CUDA's runtime reports a machine without a driver as one whose driver is
// too old, and its driver version as 0.
cudaError_t cudaDriverGetVersion(int* version) {
    if (version == nullptr) return fail(cudaErrorInvalidValue);
    *version = no_driver() ? 0 : kDriverVersion;
    return cudaSuccess;
}

cudaError_t cudaGetDeviceCount(int* count) {
    if (count == nullptr) return fail(cudaErrorInvalidValue);
    if (no_driver()) return fail(cudaErrorInsufficientDriver);
    *count = 1;
    return cudaSuccess;
}

cudaError_t cudaSetDevice(int device) {
    // Checked before the ordinal, so without a driver even device 0 reports the driver error.
    if (no_driver()) return fail(cudaErrorInsufficientDriver);
    if (device != 0) return fail(cudaErrorInvalidDevice);
    set_current_device(device);
    return cudaSuccess;
}

cudaError_t cudaGetDevice(int* device) {
    if (device == nullptr) return fail(cudaErrorInvalidValue);
    *device = 0;
    return cudaSuccess;
}

cudaError_t cudaGetDeviceProperties(cudaDeviceProp* prop, int device) {
    if (count_call("cudaGetDeviceProperties")) return fail(cudaErrorUnknown);
    if (no_driver()) return fail(cudaErrorInsufficientDriver);
    if (prop == nullptr) return fail(cudaErrorInvalidValue);
    if (device != 0) return fail(cudaErrorInvalidDevice);
    // Zeroes the fields not set below and also supplies the terminator of the name, since strncpy
    // is limited to one byte less than the array.
    std::memset(prop, 0, sizeof *prop);
    std::strncpy(prop->name, "ORVIK host emulation", sizeof prop->name - 1);
    prop->totalGlobalMem = kTotalMemory;
    prop->major = 7;
    prop->minor = 5;
    prop->warpSize = 32;
    prop->maxThreadsPerBlock = 1024;
    prop->multiProcessorCount = static_cast<int>(orvik::available_hardware_threads());
    return cudaSuccess;
}

cudaError_t cudaDeviceSynchronize(void) { return cudaSuccess; }

cudaError_t cudaMemGetInfo(size_t* free, size_t* total) {
    if (count_call("cudaMemGetInfo")) return fail(cudaErrorUnknown);
    if (free == nullptr || total == nullptr) return fail(cudaErrorInvalidValue);
    // Keeps live_bytes from changing during the read.
    std::lock_guard lock(runtime().mutex);
    *total = kTotalMemory;
    *free = kTotalMemory - runtime().live_bytes;
    return cudaSuccess;
}

// A size of 0 succeeds with a non-null pointer that must be freed like any other.
cudaError_t cudaMalloc(void** ptr, size_t size) {
    if (count_call("cudaMalloc")) return fail(cudaErrorMemoryAllocation);
    if (ptr == nullptr) return fail(cudaErrorInvalidValue);
    void* memory = device_allocate(size);
    if (memory == nullptr) return fail(cudaErrorMemoryAllocation);
    *ptr = memory;
    return cudaSuccess;
}

cudaError_t cudaFree(void* ptr) {
    count_call("cudaFree");
    // Freeing null is a successful no-op and never reaches the registry.
    if (ptr == nullptr) return cudaSuccess;
    return device_release(ptr) ? cudaSuccess : fail(cudaErrorInvalidValue);
}

cudaError_t cudaMemcpy(void* dst, const void* src, size_t count, cudaMemcpyKind kind) {
    if (count_call("cudaMemcpy")) return fail(cudaErrorInvalidValue);
    // An empty copy succeeds before the pointers are looked at, so they may be null.
    if (count == 0) return cudaSuccess;
    if (dst == nullptr || src == nullptr) return fail(cudaErrorInvalidValue);
    const bool device_dst = kind == cudaMemcpyHostToDevice || kind == cudaMemcpyDeviceToDevice;
    const bool device_src = kind == cudaMemcpyDeviceToHost || kind == cudaMemcpyDeviceToDevice;
    // The default kind does not say which side is device memory, so the copy is refused only when
    // neither side lies in a live allocation. The explicit kinds check each side they name as
    // device.
    if (kind == cudaMemcpyDefault) {
        if (!range_valid(dst, count) && !range_valid(src, count)) return fail(cudaErrorInvalidValue);
    } else if ((device_dst && !range_valid(dst, count)) || (device_src && !range_valid(src, count))) {
        return fail(cudaErrorInvalidValue);
    }
    // memmove rather than memcpy, because two ranges in one allocation may overlap.
    std::memmove(dst, src, count);
    return cudaSuccess;
}

cudaError_t cudaMemcpyAsync(void* dst, const void* src, size_t count, cudaMemcpyKind kind, cudaStream_t) {
    return cudaMemcpy(dst, src, count, kind);
}

cudaError_t cudaMemset(void* ptr, int value, size_t count) {
    if (count_call("cudaMemset")) return fail(cudaErrorInvalidValue);
    const int written = memset_value(value);
    if (count == 0) return cudaSuccess;
    // Also refuses a null ptr, as no allocation starts at or below address 0.
    if (!range_valid(ptr, count)) return fail(cudaErrorInvalidValue);
    std::memset(ptr, written, count);
    return cudaSuccess;
}

cudaError_t cudaMemsetAsync(void* ptr, int value, size_t count, cudaStream_t) { return cudaMemset(ptr, value, count); }

cudaError_t cudaStreamCreate(cudaStream_t* stream) {
    if (count_call("cudaStreamCreate")) return fail(cudaErrorMemoryAllocation);
    if (stream == nullptr) return fail(cudaErrorInvalidValue);
    // One heap byte whose address serves as a unique handle; its content is never read.
    void* token = new char;
    std::lock_guard lock(runtime().mutex);
    runtime().streams.insert(token);
    *stream = static_cast<cudaStream_t>(token);
    return cudaSuccess;
}

cudaError_t cudaStreamCreateWithFlags(cudaStream_t* stream, unsigned int) { return cudaStreamCreate(stream); }

cudaError_t cudaStreamDestroy(cudaStream_t stream) {
    std::lock_guard lock(runtime().mutex);
    // Erasing first proves the token is live before the delete. A null stream is never registered,
    // so it is refused here although cudaStreamSynchronize accepts it.
    if (runtime().streams.erase(stream) == 0) return fail(cudaErrorInvalidResourceHandle);
    delete reinterpret_cast<char*>(stream);
    return cudaSuccess;
}

cudaError_t cudaStreamSynchronize(cudaStream_t stream) {
    if (stream == nullptr) return cudaSuccess;
    std::lock_guard lock(runtime().mutex);
    return runtime().streams.count(stream) != 0 ? cudaSuccess : fail(cudaErrorInvalidResourceHandle);
}

cudaError_t cudaEventCreate(cudaEvent_t* event) {
    if (event == nullptr) return fail(cudaErrorInvalidValue);
    // Starts with the creation time, so an event that was never recorded still has a defined time.
    auto* token = new EventToken{std::chrono::steady_clock::now()};
    std::lock_guard lock(runtime().mutex);
    runtime().events.insert(token);
    *event = reinterpret_cast<cudaEvent_t>(token);
    return cudaSuccess;
}

cudaError_t cudaEventRecord(cudaEvent_t event, cudaStream_t) {
    std::lock_guard lock(runtime().mutex);
    if (runtime().events.count(event) == 0) return fail(cudaErrorInvalidResourceHandle);
    // Copies and launches finish before they return, so the present moment already follows the
    // work this thread issued earlier.
    reinterpret_cast<EventToken*>(event)->time = std::chrono::steady_clock::now();
    return cudaSuccess;
}

cudaError_t cudaEventSynchronize(cudaEvent_t event) {
    std::lock_guard lock(runtime().mutex);
    return runtime().events.count(event) != 0 ? cudaSuccess : fail(cudaErrorInvalidResourceHandle);
}

cudaError_t cudaEventElapsedTime(float* ms, cudaEvent_t start, cudaEvent_t end) {
    std::lock_guard lock(runtime().mutex);
    if (ms == nullptr || runtime().events.count(start) == 0 || runtime().events.count(end) == 0) {
        return fail(cudaErrorInvalidResourceHandle);
    }
    // Negative when end was recorded before start. A span of 2,500,000 ns comes out as 2.5.
    const auto span = reinterpret_cast<EventToken*>(end)->time - reinterpret_cast<EventToken*>(start)->time;
    *ms = std::chrono::duration<float, std::milli>(span).count();
    return cudaSuccess;
}

cudaError_t cudaEventDestroy(cudaEvent_t event) {
    std::lock_guard lock(runtime().mutex);
    if (runtime().events.erase(event) == 0) return fail(cudaErrorInvalidResourceHandle);
    delete reinterpret_cast<EventToken*>(event);
    return cudaSuccess;
}

}  // extern "C"
