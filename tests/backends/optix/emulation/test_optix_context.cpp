// OptiXContext on the emulated device: the device facts, the driver states
// of the OptiX library, the disk cache, and that every failing step of the
// constructor leaves nothing alive.
#include "backends/optix/emulation/seam.h"
#include "backends/optix/runtime/optix_context.h"
#include "tests/support/expect_error.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

namespace emu = orvik::emulation;
using orvik::optix::OptiXContext;

// Runs the OptiXContext constructor against the emulated device, whose state is shared by the
// whole process, so it is reset on both sides of each test and armed failures, driver states and
// call counts do not carry over. The tests arm one fault, then let failure() build a context, take
// the exception's text and compare what is alive afterwards with what was alive before.
class OptiXContextTest : public testing::Test {
protected:
    void SetUp() override { emu::reset(); }
    void TearDown() override { emu::reset(); }

    // The constructor's message with nothing left alive after it.
    std::string failure(const std::string& cache = "") {
        // Counts are taken before the attempt and compared as differences, so objects that are
        // already alive do not disturb the check.
        const auto allocations = emu::live_allocations();
        const auto streams = emu::live_streams();
        const auto contexts = emu::live_device_contexts();
        std::string message = "no failure";
        try {
            // If the constructor succeeds, the context is destroyed at the end of the try block.
            // The counts still match, and "no failure" reaches the caller's comparison of
            // messages.
            OptiXContext context(0, cache);
        } catch (const std::runtime_error& e) {
            message = e.what();
        }
        // EXPECT rather than ASSERT: the fatal macros need a void function, and the caller still
        // wants the message after a leak is reported.
        EXPECT_EQ(emu::live_allocations(), allocations);
        EXPECT_EQ(emu::live_streams(), streams);
        EXPECT_EQ(emu::live_device_contexts(), contexts);
        return message;
    }
};

TEST_F(OptiXContextTest, EmulatedDeviceFacts) {
    OptiXContext context(0, "");
    EXPECT_EQ(context.device_name(), "ORVIK host emulation");
    EXPECT_EQ(context.total_vram_mb(), 8192);
    // Free memory is only bounded, between none and the 8192 MB total reported above.
    EXPECT_GE(context.free_vram_mb(), 0);
    EXPECT_LE(context.free_vram_mb(), 8192);
    EXPECT_EQ(context.compute_capability_major(), 7);
    EXPECT_EQ(context.compute_capability_minor(), 5);
    EXPECT_NE(context.context(), nullptr);
    EXPECT_NE(context.stream(), nullptr);
    // A memory query that fails reports no free memory rather than garbage.
    emu::fail_next("cudaMemGetInfo");
    EXPECT_EQ(context.free_vram_mb(), 0);
    // Reading the last CUDA error also clears it; otherwise the failure armed above would show up
    // in a later query of it.
    cudaGetLastError();
}

TEST_F(OptiXContextTest, EveryFailingStepLeavesNothingAlive) {
    struct Case {
        const char* armed;
        std::string message;
    };
    // The cases follow the order of construction. A failing device query is reported under the
    // same prefix as a failure to set the device.
    const Case cases[] = {
        {"cudaGetDeviceProperties", "Failed to set CUDA device: unknown error"},
        {"cudaStreamCreate", "Failed to create CUDA stream"},
        {"optixDeviceContextCreate",
         "Failed to create OptiX device context: OPTIX_ERROR_CUDA_NOT_INITIALIZED — CUDA is not initialized"},
    };
    for (const Case& c : cases) {
        emu::fail_next(c.armed);
        EXPECT_EQ(failure(), c.message) << c.armed;
    }
    // Written out instead of calling failure(), which opens device 0: here the ordinal itself is
    // at fault, and no failure is armed.
    const auto streams = emu::live_streams();
    try {
        OptiXContext context(1, "");
        ADD_FAILURE() << "device 1 opened";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Failed to set CUDA device: invalid device ordinal");
    }
    EXPECT_EQ(emu::live_streams(), streams);
}

TEST_F(OptiXContextTest, DriverStates) {
    struct Case {
        int result;  // -1: "absent", -2: "no_entry", else the table query's result
        std::string message;
    };
    const Case cases[] = {
        {-1,
         "Failed to initialize OptiX (code 7804): OPTIX_ERROR_LIBRARY_NOT_FOUND — nvoptix.dll not found. Reinstall the "
         "NVIDIA display driver (not just CUDA)."},
        {-2,
         "Failed to initialize OptiX (code 7805): OPTIX_ERROR_ENTRY_SYMBOL_NOT_FOUND — driver is too old for the OptiX "
         "SDK this build was compiled against. Update to the latest NVIDIA Studio/Game Ready driver (R580+)."},
        {7801,
         "Failed to initialize OptiX (code 7801): OPTIX_ERROR_UNSUPPORTED_ABI_VERSION — driver does not support the "
         "OptiX 9.1 ABI. Update to the latest NVIDIA driver (R580+)."},
        {7802,
         "Failed to initialize OptiX (code 7802): OPTIX_ERROR_FUNCTION_TABLE_SIZE_MISMATCH — driver/SDK ABI mismatch. "
         "Update to the latest NVIDIA driver (R580+)."},
        {7400,
         "Failed to initialize OptiX (code 7400): OPTIX_ERROR_NOT_COMPATIBLE — driver does not support OptiX. "
         "Install/update the NVIDIA display driver."},
        {7052, "Failed to initialize OptiX (code 7052): OPTIX_ERROR_CUDA_NOT_INITIALIZED — CUDA context not ready."},
        {1234, "Failed to initialize OptiX (code 1234): (unrecognized OptiX init error code)"},
    };
    for (const Case& c : cases) {
        // The negative results are not OptiX codes but select a driver state: without a library or
        // an entry point there is no table query to return one. The messages then carry 7804 and
        // 7805.
        if (c.result == -1) {
            emu::set_driver("absent");
        } else if (c.result == -2) {
            emu::set_driver("no_entry");
        } else {
            emu::set_driver_result(c.result);
        }
        // A copy, not a reference, so the comparison below sees the table's bytes as they were
        // before the refused attempt.
        const OptixFunctionTable before = orvik::optix::optix_table();
        const std::string name_before = orvik::optix::optix_error_name(OPTIX_ERROR_LAUNCH_FAILURE);
        EXPECT_EQ(failure(), c.message) << c.result;
        // The refused query wrote its table before refusing; none of that
        // reaches the process's table, which other contexts' calls may be
        // reading: it and its texts stay as they were.
        EXPECT_EQ(std::memcmp(&orvik::optix::optix_table(), &before, sizeof before), 0) << c.result;
        // name_before owns its characters, so this compares texts, not pointers.
        EXPECT_EQ(orvik::optix::optix_error_name(OPTIX_ERROR_LAUNCH_FAILURE), name_before);
        // With the driver back, a context opens in the same process: a refusal is not remembered.
        // The next case then takes its copy of the table as this context left it.
        emu::set_driver("present");
        OptiXContext context(0, "");
        EXPECT_EQ(context.device_name(), "ORVIK host emulation");
        EXPECT_STREQ(orvik::optix::optix_error_name(OPTIX_ERROR_LAUNCH_FAILURE), "OPTIX_ERROR_LAUNCH_FAILURE");
    }
}

TEST_F(OptiXContextTest, DiskCache) {
    // The directory may exist from an earlier run, which create_directories accepts.
    const std::filesystem::path dir = std::filesystem::path(testing::TempDir()) / "orvik_optix_cache";
    std::filesystem::create_directories(dir);
    {
        OptiXContext context(0, dir.string());
        EXPECT_TRUE(context.cache_enabled());
        EXPECT_EQ(context.cache_location(), dir.string());
        EXPECT_EQ(emu::call_count("optixDeviceContextSetCacheLocation"), 1u);
        EXPECT_EQ(emu::call_count("optixDeviceContextSetCacheEnabled"), 1u);
    }
    // The first context ended with its block, so none is alive during the reset, and the call
    // counts below start from zero.
    emu::reset();
    {
        // No cache call at all with an empty location: the defaults stand.
        OptiXContext context(0, "");
        EXPECT_EQ(emu::call_count("optixDeviceContextSetCacheLocation"), 0u);
        EXPECT_EQ(emu::call_count("optixDeviceContextSetCacheEnabled"), 0u);
        EXPECT_TRUE(context.cache_enabled());
        EXPECT_FALSE(context.cache_location().empty());
        const auto [low, high] = context.cache_database_sizes();
        EXPECT_LE(low, high);
    }
    // A location under a regular file: a working context and one warning line.
    const std::filesystem::path file = dir / "regular_file";
    std::ofstream(file) << "x";
    // No directory can be made below a regular file, so this location fails whatever the user's
    // permissions.
    const std::string refused = (file / "cache").string();
    // Capturing starts before the constructor because the warning is written while it runs.
    testing::internal::CaptureStderr();
    OptiXContext context(0, refused);
    const std::string warning = testing::internal::GetCapturedStderr();
    // The whole captured text is compared, so a second line on stderr would fail too.
    EXPECT_EQ(warning, "[OptiX][CACHE] Unable to enable the ORVIK cache at '" + refused +
                           "': OPTIX_ERROR_DISK_CACHE_INVALID_PATH — Invalid path to disk cache file\n");
    EXPECT_NE(context.cache_location(), refused);
    EXPECT_EQ(context.total_vram_mb(), 8192);
}

}  // namespace
