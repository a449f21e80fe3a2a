/*
 * Runs a caller-supplied PTX kernel once through the CUDA driver API and returns its result with
 * two timings. The artifact is read into a string, loaded as a module, and given one input and one
 * output allocation; upload, kernel and download are then queued in that order on the context's
 * stream, and the stream is waited for before the result is returned. The handles sit in one guard
 * object whose destructor releases them on return or throw. Driver calls that can end the run go
 * through one check that turns an error code into an exception.
 */
#include "backends/optix/transport/homogeneous_water_lidar.h"

#include <chrono>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "backends/optix/runtime/driver_api.h"
#include "core/regular_file.h"

namespace orvik::optix {

namespace {

using namespace driver;

// Looked up by this exact text, so the kernel must be exported under an unmangled name.
constexpr const char* kEntry = "homogeneousWaterLidar";
constexpr std::uint8_t kLidarWaveformWorkflow = 15;

// Counts whole nanoseconds before dividing: 1500000 ns gives 0.0015 s.
double seconds_between(std::chrono::steady_clock::time_point a, std::chrono::steady_clock::time_point b) {
    return static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(b - a).count()) / 1e9;
}

// What one run holds on the device; released on every exit. Once anything
// was queued on the stream, the stream is waited for first (its result
// ignored), so no copy or kernel still running sees its memory freed.
struct DriverRun {
    // Borrowed from the context, so the destructor waits on it but does not destroy it.
    CUstream stream = nullptr;
    CUmodule module = nullptr;
    CUdeviceptr input = 0;
    CUdeviceptr output = 0;
    bool queued = false;

    // Zero or null marks a handle not yet acquired, so a run that stopped halfway frees just what
    // it got. Release codes are ignored, as a destructor has no way to report them.
    ~DriverRun() {
        if (queued) cuStreamSynchronize(stream);
        if (output != 0) cuMemFree(output);
        if (input != 0) cuMemFree(input);
        if (module != nullptr) cuModuleUnload(module);
    }
};

}  // namespace

std::string read_bathymetric_lidar_artifact(const std::string& path) {
    std::string image;
    if (!read_regular_file(path, image)) {
        throw std::runtime_error("OptiX bathymetric LiDAR artifact is missing: " + path +
                                 ". No fallback was performed.");
    }
    return image;
}

// The two lookups are tested by hand instead of through this function, so a failing lookup yields
// "unknown" rather than hiding the first error.
void check_bathymetric_driver_call(int code, const std::string& operation) {
    if (code == CUDA_SUCCESS) return;
    const char* name = nullptr;
    const char* description = nullptr;
    if (cuGetErrorName(code, &name) != CUDA_SUCCESS || name == nullptr) name = "unknown";
    if (cuGetErrorString(code, &description) != CUDA_SUCCESS || description == nullptr) description = "unknown";
    throw std::runtime_error("OptiX bathymetric LiDAR: " + operation + " failed (" + name + ": " + description +
                             "). No fallback was performed.");
}

integrator::HomogeneousWaterLidarRun run_homogeneous_water_lidar(
    const OptiXContext& context, const std::string& path, const integrator::HomogeneousWaterLidarRequest& request) {
    using clock = std::chrono::steady_clock;
    const clock::time_point t0 = clock::now();
    // The string's terminating NUL ends the image.
    const std::string image = read_bathymetric_lidar_artifact(path);
    DriverRun run;
    run.stream = context.stream();
    check_bathymetric_driver_call(cuModuleLoadDataEx(&run.module, image.c_str(), 0, nullptr, nullptr),
                                  "cuModuleLoadDataEx");
    CUfunction function = nullptr;
    check_bathymetric_driver_call(cuModuleGetFunction(&function, run.module, kEntry),
                                  "cuModuleGetFunction(homogeneousWaterLidar)");
    const clock::time_point t1 = clock::now();
    check_bathymetric_driver_call(cuMemAlloc(&run.input, sizeof(request)), "cuMemAlloc(input)");
    check_bathymetric_driver_call(cuMemAlloc(&run.output, sizeof(integrator::HomogeneousWaterLidarResult)),
                                  "cuMemAlloc(output)");
    // Set before the upload call, so the destructor waits even if that call itself reports an
    // error.
    run.queued = true;
    check_bathymetric_driver_call(cuMemcpyHtoDAsync(run.input, &request, sizeof(request), run.stream), "upload input");
    const clock::time_point t2 = clock::now();
    // The driver takes the address of each kernel argument, here the two device pointers, in the
    // kernel's parameter order: input, then output.
    void* params[] = {&run.input, &run.output};
    check_bathymetric_driver_call(cuLaunchKernel(function, 1, 1, 1, 1, 1, 1, 0, run.stream, params, nullptr),
                                  "cuLaunchKernel(homogeneousWaterLidar)");
    integrator::HomogeneousWaterLidarRun out;
    check_bathymetric_driver_call(cuMemcpyDtoHAsync(&out.result, run.output, sizeof(out.result), run.stream),
                                  "download output");
    check_bathymetric_driver_call(cuStreamSynchronize(run.stream), "synchronize");
    // The stream is drained, so the destructor need not wait again.
    run.queued = false;
    const clock::time_point t3 = clock::now();
    out.execution.workflow = kLidarWaveformWorkflow;
    out.execution.executor = "optix.cuda.homogeneous_water_lidar";
    out.execution.native = true;
    // Covers reading the file, loading the module and finding the kernel. The allocations and the
    // queueing of the upload lie between t1 and t2 and count in neither time.
    out.execution.pipeline_create_jit_seconds = seconds_between(t0, t1);
    out.execution.dispatch_seconds = seconds_between(t2, t3);
    return out;
}

}  // namespace orvik::optix
