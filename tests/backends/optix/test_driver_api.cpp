// The module's driver-API layer and the bathymetric runner's check of its
// results, in both builds: the device build without a driver fails every call
// with a named error; the emulation serves PTX modules of registered kernels.
#include "backends/optix/runtime/driver_api.h"
#include "backends/optix/transport/homogeneous_water_lidar.h"

#if defined(ORVIK_NV_EMULATION)
#include "backends/optix/emulation/driver_kernels.h"
#include "backends/optix/emulation/kernel_host.h"
#include "backends/optix/emulation/seam.h"
#endif

#include <gtest/gtest.h>

#include <future>
#include <stdexcept>
#include <string>
#include <thread>

namespace {

using namespace orvik::optix::driver;
using orvik::optix::check_bathymetric_driver_call;

// Turns the check's exception into a string so that success and failure can be compared alike: an
// empty result means that nothing was thrown.
std::string check_message(int code, const std::string& operation) {
    try {
        // Only std::runtime_error is caught; another type would escape and fail the test.
        check_bathymetric_driver_call(code, operation);
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "";
}

// The message joins the operation given by the caller, the driver's name for the code and its
// description. Success must not throw whatever the operation is.
TEST(BathymetricDriverCheck, NamesTheCallAndTheDriversError) {
    EXPECT_EQ(check_message(CUDA_SUCCESS, "synchronize"), "");
    EXPECT_EQ(check_message(CUDA_ERROR_NOT_FOUND, "cuModuleGetFunction(homogeneousWaterLidar)"),
              "OptiX bathymetric LiDAR: cuModuleGetFunction(homogeneousWaterLidar) failed (CUDA_ERROR_NOT_FOUND: "
              "named symbol not found). No fallback was performed.");
#if defined(ORVIK_NV_EMULATION)
    // A code the driver has no text for.
    EXPECT_EQ(check_message(123456, "upload input"),
              "OptiX bathymetric LiDAR: upload input failed (unknown: unknown). No fallback was performed.");
#endif
}

#if !defined(ORVIK_NV_EMULATION)
TEST(DriverApi, WithoutADeviceEveryCallFailsWithANamedError) {
    int count = 0;
    // With a real device these calls could succeed, so the test applies only where none is found.
    if (cudaGetDeviceCount(&count) == cudaSuccess && count > 0) GTEST_SKIP() << "a CUDA device is present";
    CUdeviceptr address = 0;
    CUmodule module = nullptr;
    const char ptx[] = ".version 7.5\n.target sm_75\n";
    // The list is evaluated from left to right before the loop starts, so both calls have been
    // made by the first check.
    for (const int code : {cuMemAlloc(&address, 16), cuModuleLoadDataEx(&module, ptx, 0, nullptr, nullptr)}) {
        EXPECT_NE(code, CUDA_SUCCESS);
        // Both codes are reported under one label, since only the error's name is of interest; the
        // prefix stops at "CUDA_ERROR_" because which error comes back depends on the machine.
        const std::string message = check_message(code, "cuMemAlloc(input)");
        EXPECT_EQ(message.rfind("OptiX bathymetric LiDAR: cuMemAlloc(input) failed (CUDA_ERROR_", 0), 0u) << message;
    }
    // A failed allocation must leave the caller's address untouched.
    EXPECT_EQ(address, 0u);
}
#else
// y[i] = 2 x[i] for the i of each thread.
void orvikTestDouble(const float* x, float* y) {
    // Numbers the threads across blocks: with 4 threads per block, thread 3 of block 1 gets 1 * 4
    // + 3 = 7.
    const unsigned i = blockIdx.x * blockDim.x + threadIdx.x;
    y[i] = 2.0f * x[i];
}
// Registers the function under its entry name when the program starts, before a test can look it
// up. The name has to equal the one in the PTX text.
const orvik::emulation::DriverKernelRegistrar registrar("orvikTestDouble",
                                                        &orvik::emulation::driver_entry<&orvikTestDouble>);

TEST(DriverApi, EmulatedModulesRunRegisteredEntriesOverTheGrid) {
    // The PTX supplies names only: its bodies just return, and the work is done by the registered
    // function. The second entry is there to have a name without a kernel behind it.
    const char ptx[] =
        "// a comment\n.version 7.5\n.target sm_75\n.address_size 64\n"
        ".visible .entry orvikTestDouble(\n .param .u64 a,\n .param .u64 b\n)\n{\n ret;\n}\n"
        ".entry unregistered (\n)\n{\n ret;\n}\n";
    CUmodule module = nullptr;
    ASSERT_EQ(cuModuleLoadDataEx(&module, ptx, 0, nullptr, nullptr), CUDA_SUCCESS);
    // Counted with this module loaded, so unloading it must give one less.
    const std::uint64_t modules = orvik::emulation::live_modules();
    CUfunction function = nullptr;
    // Being declared in the PTX is not enough; a kernel must be registered too.
    EXPECT_EQ(cuModuleGetFunction(&function, module, "unregistered"), CUDA_ERROR_NOT_FOUND);
    // A mere prefix of the real name, so the lookup must compare whole names.
    EXPECT_EQ(cuModuleGetFunction(&function, module, "orvikTest"), CUDA_ERROR_NOT_FOUND);
    ASSERT_EQ(cuModuleGetFunction(&function, module, "orvikTestDouble"), CUDA_SUCCESS);

    CUdeviceptr x = 0;
    CUdeviceptr y = 0;
    ASSERT_EQ(cuMemAlloc(&x, 8 * sizeof(float)), CUDA_SUCCESS);
    ASSERT_EQ(cuMemAlloc(&y, 8 * sizeof(float)), CUDA_SUCCESS);
    const float in[8] = {0, 1, 2, 3, 4, 5, 6, 7};
    float out[8] = {};
    EXPECT_EQ(cuMemcpyHtoDAsync(x, in, sizeof(in), nullptr), CUDA_SUCCESS);
    // The driver takes the address of each argument and not its value, hence the pointers to x and
    // y.
    void* params[] = {&x, &y};
    // Two blocks of 4 threads make 8, one for each element of x.
    EXPECT_EQ(cuLaunchKernel(function, 2, 1, 1, 4, 1, 1, 0, nullptr, params, nullptr), CUDA_SUCCESS);
    // Beyond the device's limits: refused, nothing run.
    EXPECT_EQ(cuLaunchKernel(function, 0, 1, 1, 4, 1, 1, 0, nullptr, params, nullptr), CUDA_ERROR_INVALID_VALUE);
    // CUDA allows at most 1024 threads along x in a block, so 2048 is too many.
    EXPECT_EQ(cuLaunchKernel(function, 1, 1, 1, 2048, 1, 1, 0, nullptr, params, nullptr), CUDA_ERROR_INVALID_VALUE);
    EXPECT_EQ(cuMemcpyDtoHAsync(out, y, sizeof(out), nullptr), CUDA_SUCCESS);
    // A copy past the end of an allocation is refused.
    EXPECT_EQ(cuMemcpyDtoHAsync(out, y, sizeof(out) + 4, nullptr), CUDA_ERROR_INVALID_VALUE);
    EXPECT_EQ(cuStreamSynchronize(nullptr), CUDA_SUCCESS);
    for (int i = 0; i < 8; ++i) EXPECT_EQ(out[i], 2.0f * i) << i;

    EXPECT_EQ(cuMemFree(y), CUDA_SUCCESS);
    EXPECT_EQ(cuMemFree(x), CUDA_SUCCESS);
    // A second free of the same address must be reported and not accepted quietly.
    EXPECT_EQ(cuMemFree(x), CUDA_ERROR_INVALID_VALUE);
    EXPECT_EQ(cuModuleUnload(module), CUDA_SUCCESS);
    EXPECT_EQ(orvik::emulation::live_modules(), modules - 1);
    // The handle is dead after the first unload, so using it again is an error and must not lower
    // the count twice.
    EXPECT_EQ(cuModuleUnload(module), CUDA_ERROR_INVALID_HANDLE);
}

// A release while the caller's own copy is still in flight is counted; another
// thread's work in flight on the same stream is that thread's, not this one's.
TEST(DriverApi, EmulatedWorkInFlightIsTheCallingThreads) {
    // Starts the counters at zero, since the checks below compare absolute numbers of
    // "release_in_flight".
    orvik::emulation::reset();
    CUdeviceptr mine = 0;
    CUdeviceptr theirs = 0;
    ASSERT_EQ(cuMemAlloc(&mine, 16), CUDA_SUCCESS);
    ASSERT_EQ(cuMemAlloc(&theirs, 16), CUDA_SUCCESS);
    const float values[4] = {1, 2, 3, 4};
    // The two promises fix the order: `copied` says that the other thread's copy has been issued,
    // and `done` keeps that thread from synchronizing until this one has finished its checks.
    // Without them the two kinds of work might not overlap and the test could pass without proving
    // its point.
    std::promise<void> copied;
    std::promise<void> done;
    std::thread other([&] {
        EXPECT_EQ(cuMemcpyHtoDAsync(theirs, values, sizeof values, nullptr), CUDA_SUCCESS);
        copied.set_value();
        done.get_future().wait();
        EXPECT_EQ(cuStreamSynchronize(nullptr), CUDA_SUCCESS);
    });
    copied.get_future().wait();
    // From here this thread has work of its own; synchronizing settles that, while the other
    // thread's copy is still pending.
    EXPECT_EQ(cuMemcpyHtoDAsync(mine, values, sizeof values, nullptr), CUDA_SUCCESS);
    EXPECT_EQ(cuStreamSynchronize(nullptr), CUDA_SUCCESS);
    CUdeviceptr scratch = 0;
    ASSERT_EQ(cuMemAlloc(&scratch, 16), CUDA_SUCCESS);
    // Only the other thread has work in flight now, so this release must not be counted.
    EXPECT_EQ(cuMemFree(scratch), CUDA_SUCCESS);
    EXPECT_EQ(orvik::emulation::call_count("release_in_flight"), 0u);
    EXPECT_EQ(cuMemcpyHtoDAsync(mine, values, sizeof values, nullptr), CUDA_SUCCESS);
    // Freed with this thread's copy not yet synchronized. The free still succeeds, as the
    // emulation records such a release and does not refuse it.
    EXPECT_EQ(cuMemFree(mine), CUDA_SUCCESS);
    EXPECT_EQ(orvik::emulation::call_count("release_in_flight"), 1u);
    EXPECT_EQ(cuStreamSynchronize(nullptr), CUDA_SUCCESS);
    // Must come before the join, because the other thread waits for it and the join would never
    // return.
    done.set_value();
    other.join();
    EXPECT_EQ(cuMemFree(theirs), CUDA_SUCCESS);
    // The other thread synchronized before it ended, so freeing its buffer adds nothing to the 1.
    EXPECT_EQ(orvik::emulation::call_count("release_in_flight"), 1u);
    orvik::emulation::reset();
}

TEST(DriverApi, EmulatedLoadsAcceptPtxTextOnly) {
    // (image, result): both directives are needed; an empty image is no image.
    const std::pair<const char*, int> cases[] = {
        {".version 7.5\n.target sm_75\n", CUDA_SUCCESS},
        {".version 7.5\n", CUDA_ERROR_INVALID_PTX},
        {"hello\n.target sm_75\n", CUDA_ERROR_INVALID_PTX},
        {"", CUDA_ERROR_INVALID_IMAGE},
    };
    // The image is printed with a failure, since the cases have no names of their own.
    for (const auto& [image, expected] : cases) {
        CUmodule module = nullptr;
        EXPECT_EQ(cuModuleLoadDataEx(&module, image, 0, nullptr, nullptr), expected) << image;
        // A refused load yields no module to unload.
        if (expected == CUDA_SUCCESS) {
            EXPECT_EQ(cuModuleUnload(module), CUDA_SUCCESS);
        }
    }
}
#endif

}  // namespace
