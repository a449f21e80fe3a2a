// The launch convention and the device holders, run on whatever device the
// build has: the emulated one, or a GPU. Without a GPU the device build only
// checks that the calls fail with their tags.
#include "backends/optix/runtime/device_array.h"
#include "backends/optix/runtime/launch.h"
#include "tests/backends/optix/cuda_device.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

using orvik::optix::DeviceArray;
using orvik::optix::launch_items;

__global__ void write_index_kernel(float* out, int n) {
    const int index = blockIdx.x * blockDim.x + threadIdx.x;
    if (index >= n) return;
    out[index] = static_cast<float>(index);
}

using orvik::test::have_cuda_device;

TEST(LaunchConvention, BlocksOf128) {
    EXPECT_EQ(orvik::optix::launch_block_count(1), 1);
    EXPECT_EQ(orvik::optix::launch_block_count(128), 1);
    EXPECT_EQ(orvik::optix::launch_block_count(129), 2);
    EXPECT_EQ(orvik::optix::launch_block_count(2147483647), 16777216);
}

TEST(LaunchConvention, EveryItemOnceNothingPastTheEnd) {
    if (!have_cuda_device()) GTEST_SKIP() << "no CUDA device";
    constexpr int kItems = 1000;  // not a multiple of 128: the last block has surplus threads
    // One guard element past the items, uploaded as -1, must stay -1.
    DeviceArray<float> out(kItems + 1);
    std::vector<float> host(kItems + 1, -1.0f);
    out.upload(host);
    launch_items(write_index_kernel, kItems, "index kernel launch", "index kernel execution", out.data, kItems);
    out.download(host);
    for (int i = 0; i < kItems; ++i) ASSERT_EQ(host[i], static_cast<float>(i)) << i;
    EXPECT_EQ(host[kItems], -1.0f);
}

TEST(DeviceHolders, ShortHostBuffersAreRefusedByTag) {
    if (!have_cuda_device()) GTEST_SKIP() << "no CUDA device";
    DeviceArray<std::uint8_t> flags(4);
    std::vector<std::uint8_t> three(3);
    try {
        flags.upload(three);
        ADD_FAILURE() << "a 3-element upload into 4 elements was accepted";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()).rfind("cudaMemcpy H2D: ", 0), 0u) << e.what();
    }
    orvik::optix::SifProcessDeviceArray values(2);
    std::vector<float> one(1);
    try {
        values.download(one);
        ADD_FAILURE() << "a 2-element download into 1 element was accepted";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()).rfind("cudaMemcpy(SIF D2H): ", 0), 0u) << e.what();
    }
}

}  // namespace

#if defined(ORVIK_NV_EMULATION)
#include "backends/optix/emulation/seam.h"

namespace {

// An armed launch failure leaves the launch tag's error before the wait and
// before any download; the kernel never ran.
TEST(LaunchConvention, LaunchFailureThrowsTheLaunchTag) {
    orvik::emulation::reset();
    ASSERT_TRUE(have_cuda_device());
    DeviceArray<float> out(10);
    std::vector<float> host(10, -1.0f);
    out.upload(host);
    orvik::emulation::fail_next("cudaLaunchKernel");
    try {
        launch_items(write_index_kernel, 10, "index kernel launch", "index kernel execution", out.data, 10);
        ADD_FAILURE() << "the armed launch did not fail";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "index kernel launch: unspecified launch failure");
    }
    out.download(host);
    EXPECT_EQ(host, std::vector<float>(10, -1.0f));
    orvik::emulation::reset();
}

}  // namespace
#endif
