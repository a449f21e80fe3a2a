// The device-call checks and the OptiX texts, the same in both builds.
#include "backends/optix/runtime/checks.h"
#include "backends/optix/runtime/optix_context.h"
#include "tests/support/expect_error.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace {

using orvik::test::expect_error;

// Success must pass silently; a failure throws std::runtime_error with the caller's tag in the
// text. CUDA errors end in the runtime's description, OptiX errors in the bare number, so 7001
// appears as "(7001)".
TEST(DeviceChecks, MessagesCarryTagAndStatus) {
    using orvik::optix::cuda_check;
    using orvik::optix::optix_check;
    EXPECT_NO_THROW(cuda_check(cudaSuccess, "mesh verts"));
    EXPECT_NO_THROW(optix_check(OPTIX_SUCCESS, "gas build"));
    expect_error<std::runtime_error>([] { cuda_check(cudaErrorMemoryAllocation, "mesh verts"); },
                                     "CUDA: mesh verts - out of memory");
    expect_error<std::runtime_error>([] { optix_check(static_cast<OptixResult>(7001), "gas build"); },
                                     "OptiX: gas build (7001)");
    // Negative results keep their sign; the tag goes in untrimmed.
    expect_error<std::runtime_error>([] { optix_check(static_cast<OptixResult>(-3), " x "); }, "OptiX:  x  (-3)");
    // Here the tag leads the message by itself, without the "CUDA: " prefix that cuda_check puts
    // in front.
    expect_error<std::runtime_error>(
        [] { orvik::optix::tagged_cuda_check(cudaErrorMemoryAllocation, "cudaMalloc SIF"); },
        "cudaMalloc SIF: out of memory");
}

// Levels 1 and 2 must reach stderr with the tag in brackets; 3 and 4 must print nothing at all,
// not even an empty line.
TEST(DeviceChecks, LogCallbackPrintsLevelsOneAndTwoOnly) {
    for (unsigned level : {1u, 2u, 3u, 4u}) {
        // Capture is started and ended for each level, so no output carries over to the next.
        testing::internal::CaptureStderr();
        orvik::optix::log_to_stderr(level, "TAG", "message", nullptr);
        const std::string printed = testing::internal::GetCapturedStderr();
        EXPECT_EQ(printed, level <= 2 ? "[OptiX][TAG] message\n" : "") << level;
    }
}

// The full texts are compared, including the advice to the user.
TEST(DeviceChecks, InitErrorTexts) {
    using orvik::optix::describe_init_error;
    EXPECT_STREQ(describe_init_error(7804),
                 "OPTIX_ERROR_LIBRARY_NOT_FOUND — nvoptix.dll not found. Reinstall the NVIDIA display driver (not just "
                 "CUDA).");
    EXPECT_STREQ(describe_init_error(7052), "OPTIX_ERROR_CUDA_NOT_INITIALIZED — CUDA context not ready.");
    EXPECT_STREQ(describe_init_error(1234), "(unrecognized OptiX init error code)");
    // Zero is OptiX's success code, but this lookup has no text for it and gives the same fallback
    // as an unknown number.
    EXPECT_STREQ(describe_init_error(0), "(unrecognized OptiX init error code)");
}

}  // namespace
