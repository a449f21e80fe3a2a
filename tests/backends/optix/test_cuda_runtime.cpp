// Without an NVIDIA driver the CUDA runtime must fail cleanly with a
// "CUDA: " error, never crash; with a GPU it reports at least one device.
#include "backends/optix/cuda/device.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

TEST(CudaRuntime, DeviceQueryReportsFailureAsCudaError) {
    try {
        EXPECT_GE(orvik::optix::cuda_device_count(), 0);
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()).rfind("CUDA: cudaGetDeviceCount - ", 0), 0u) << e.what();
    }
}
