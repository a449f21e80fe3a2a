// The driver calls on the emulated device. A module is PTX text (a .version
// and a .target directive) whose .entry names are looked up in the registry
// of host-compiled kernels; allocations and copies use the emulated device
// memory; a launch runs the registered kernel over grid x block. Work is
// synchronous, but a copy or launch leaves its stream "in flight" until the
// stream is synchronised, so that a release before the wait is seen (counted
// as "release_in_flight"). Work is in flight per calling thread: another
// thread's call on the same stream neither hides nor raises this one's.
#include "backends/optix/runtime/driver_api.h"

#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "backends/optix/emulation/device_memory.h"
#include "backends/optix/emulation/driver_kernels.h"
#include "backends/optix/emulation/held_across_forks.h"
#include "backends/optix/emulation/kernel_host.h"
#include "backends/optix/emulation/seam.h"

namespace orvik::optix::driver {

struct CUfunc_st {
    emulation::DriverKernel kernel = nullptr;
};

struct CUmod_st {
    std::map<std::string, CUfunc_st, std::less<>> functions;  // every .entry; kernel null when unregistered
};

}  // namespace orvik::optix::driver

namespace orvik::emulation {
namespace {

using namespace orvik::optix::driver;

struct DriverState {
    std::mutex mutex;
    std::map<std::string, DriverKernel> kernels;
    std::map<CUmodule, std::unique_ptr<CUmod_st>> modules;
    std::set<std::pair<std::thread::id, CUstream>> in_flight;
};

std::mutex& driver_mutex();

DriverState& driver() {
    // Never destroyed: a daemon thread's run may still use it while the
    // process exits.
    static DriverState& s = *new DriverState;
    hold_across_forks<std::mutex, &driver_mutex>();
    return s;
}

std::mutex& driver_mutex() { return driver().mutex; }

// The names of the .entry directives of PTX text; false when the text is not
// PTX (no .version or no .target directive).
bool parse_ptx(std::string_view text, CUmod_st& module) {
    bool version = false;
    bool target = false;
    std::istringstream lines{std::string(text)};
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream in(line);
        std::vector<std::string> words;
        for (std::string word; in >> word;) words.push_back(word);
        if (words.empty()) continue;
        version = version || words[0] == ".version";
        target = target || words[0] == ".target";
        for (size_t i = 0; i + 1 < words.size(); ++i) {
            if (words[i] != ".entry") continue;
            const std::string name = words[i + 1].substr(0, words[i + 1].find('('));
            if (!name.empty()) module.functions.emplace(name, CUfunc_st{});
        }
    }
    return version && target;
}

void mark_in_flight(CUstream stream) {
    std::lock_guard lock(driver().mutex);
    driver().in_flight.emplace(std::this_thread::get_id(), stream);
}

void note_release() {
    bool busy = false;
    {
        std::lock_guard lock(driver().mutex);
        const std::thread::id self = std::this_thread::get_id();
        const auto first = driver().in_flight.lower_bound({self, CUstream{}});
        busy = first != driver().in_flight.end() && first->first == self;
    }
    if (busy) count_call("release_in_flight");
}

}  // namespace

void register_driver_kernel(const std::string& entry, DriverKernel kernel) {
    std::lock_guard lock(driver().mutex);
    driver().kernels[entry] = kernel;
}

DriverKernel find_driver_kernel(const std::string& entry) {
    std::lock_guard lock(driver().mutex);
    const auto it = driver().kernels.find(entry);
    return it == driver().kernels.end() ? nullptr : it->second;
}

std::uint64_t live_modules() {
    std::lock_guard lock(driver().mutex);
    return driver().modules.size();
}

}  // namespace orvik::emulation

namespace orvik::optix::driver {

using emulation::count_call;
using emulation::driver;

CUresult cuModuleLoadDataEx(CUmodule* module, const void* image, unsigned int, int*, void**) {
    if (count_call("cuModuleLoadDataEx")) return CUDA_ERROR_INVALID_PTX;
    if (module == nullptr || image == nullptr) return CUDA_ERROR_INVALID_VALUE;
    const std::string_view text(static_cast<const char*>(image));
    if (text.empty()) return CUDA_ERROR_INVALID_IMAGE;
    auto loaded = std::make_unique<CUmod_st>();
    if (!emulation::parse_ptx(text, *loaded)) return CUDA_ERROR_INVALID_PTX;
    for (auto& [name, function] : loaded->functions) function.kernel = emulation::find_driver_kernel(name);
    std::lock_guard lock(driver().mutex);
    *module = loaded.get();
    driver().modules.emplace(loaded.get(), std::move(loaded));
    return CUDA_SUCCESS;
}

CUresult cuModuleGetFunction(CUfunction* function, CUmodule module, const char* name) {
    if (count_call("cuModuleGetFunction")) return CUDA_ERROR_NOT_FOUND;
    if (function == nullptr || name == nullptr) return CUDA_ERROR_INVALID_VALUE;
    std::lock_guard lock(driver().mutex);
    if (driver().modules.count(module) == 0) return CUDA_ERROR_INVALID_HANDLE;
    // An entry the emulation has no host kernel for cannot run: not found.
    const auto it = module->functions.find(std::string_view(name));
    if (it == module->functions.end() || it->second.kernel == nullptr) return CUDA_ERROR_NOT_FOUND;
    *function = &it->second;
    return CUDA_SUCCESS;
}

CUresult cuModuleUnload(CUmodule module) {
    count_call("cuModuleUnload");
    emulation::note_release();
    std::lock_guard lock(driver().mutex);
    return driver().modules.erase(module) == 0 ? CUDA_ERROR_INVALID_HANDLE : CUDA_SUCCESS;
}

CUresult cuMemAlloc(CUdeviceptr* address, std::size_t bytes) {
    if (count_call("cuMemAlloc")) return CUDA_ERROR_OUT_OF_MEMORY;
    if (address == nullptr || bytes == 0) return CUDA_ERROR_INVALID_VALUE;
    void* memory = emulation::device_allocate(bytes);
    if (memory == nullptr) return CUDA_ERROR_OUT_OF_MEMORY;
    *address = reinterpret_cast<CUdeviceptr>(memory);
    return CUDA_SUCCESS;
}

CUresult cuMemFree(CUdeviceptr address) {
    count_call("cuMemFree");
    emulation::note_release();
    return emulation::device_release(reinterpret_cast<void*>(address)) ? CUDA_SUCCESS : CUDA_ERROR_INVALID_VALUE;
}

CUresult cuMemcpyHtoDAsync(CUdeviceptr destination, const void* source, std::size_t bytes, CUstream stream) {
    if (count_call("cuMemcpyHtoDAsync")) return CUDA_ERROR_INVALID_VALUE;
    if (source == nullptr || !emulation::device_range_valid(destination, bytes)) return CUDA_ERROR_INVALID_VALUE;
    std::memcpy(reinterpret_cast<void*>(destination), source, bytes);
    emulation::mark_in_flight(stream);
    return CUDA_SUCCESS;
}

CUresult cuMemcpyDtoHAsync(void* destination, CUdeviceptr source, std::size_t bytes, CUstream stream) {
    if (count_call("cuMemcpyDtoHAsync")) return CUDA_ERROR_INVALID_VALUE;
    if (destination == nullptr || !emulation::device_range_valid(source, bytes)) return CUDA_ERROR_INVALID_VALUE;
    std::memcpy(destination, reinterpret_cast<const void*>(source), bytes);
    emulation::mark_in_flight(stream);
    return CUDA_SUCCESS;
}

CUresult cuLaunchKernel(CUfunction function, unsigned int grid_x, unsigned int grid_y, unsigned int grid_z,
                        unsigned int block_x, unsigned int block_y, unsigned int block_z, unsigned int, CUstream stream,
                        void** params, void**) {
    if (count_call("cuLaunchKernel")) return CUDA_ERROR_LAUNCH_FAILED;
    if (function == nullptr || function->kernel == nullptr) return CUDA_ERROR_INVALID_HANDLE;
    // The device's limits on the launch shape.
    const unsigned long long threads = 1ull * block_x * block_y * block_z;
    if (grid_x < 1 || grid_x > 2147483647u || grid_y < 1 || grid_y > 65535 || grid_z < 1 || grid_z > 65535 ||
        threads < 1 || threads > 1024 || block_z > 64) {
        return CUDA_ERROR_INVALID_VALUE;
    }
    const emulation::DriverKernel kernel = function->kernel;
    emulation::run_grid(dim3(grid_x, grid_y, grid_z), dim3(block_x, block_y, block_z), [&] { kernel(params); });
    emulation::mark_in_flight(stream);
    return CUDA_SUCCESS;
}

CUresult cuStreamSynchronize(CUstream stream) {
    // A refused wait leaves the stream's work in flight.
    if (count_call("cuStreamSynchronize")) return CUDA_ERROR_LAUNCH_FAILED;
    std::lock_guard lock(driver().mutex);
    driver().in_flight.erase({std::this_thread::get_id(), stream});
    return CUDA_SUCCESS;
}

CUresult cuGetErrorName(CUresult code, const char** text) {
    if (text == nullptr) return CUDA_ERROR_INVALID_VALUE;
    return known_driver_error(code, text, nullptr) ? CUDA_SUCCESS : CUDA_ERROR_INVALID_VALUE;
}

CUresult cuGetErrorString(CUresult code, const char** text) {
    if (text == nullptr) return CUDA_ERROR_INVALID_VALUE;
    return known_driver_error(code, nullptr, text) ? CUDA_SUCCESS : CUDA_ERROR_INVALID_VALUE;
}

}  // namespace orvik::optix::driver
