// The host CUDA runtime of the emulation build: the emulated device's facts,
// the allocation registry, and failures armed through the seam reaching the
// holders and the launch convention with their tags.
#include "backends/optix/emulation/seam.h"
#include "backends/optix/runtime/device_array.h"
#include "tests/support/expect_error.h"

#include <cuda_runtime_api.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

namespace emu = orvik::emulation;
using orvik::test::expect_error;

class EmulatedRuntime : public testing::Test {
protected:
    void SetUp() override {
        emu::reset();
        start_ = emu::live_allocations();
    }
    void TearDown() override {
        // Every test frees what it made, failures included.
        EXPECT_EQ(emu::live_allocations(), start_);
        emu::reset();
    }
    std::pair<std::uint64_t, std::uint64_t> start_;
};

TEST_F(EmulatedRuntime, DeviceFacts) {
    cudaDeviceProp properties{};
    ASSERT_EQ(cudaGetDeviceProperties(&properties, 0), cudaSuccess);
    EXPECT_STREQ(properties.name, "ORVIK host emulation");
    EXPECT_EQ(properties.totalGlobalMem, 8ull << 30);
    EXPECT_EQ(properties.major, 7);
    EXPECT_EQ(properties.minor, 5);
    EXPECT_EQ(cudaSetDevice(1), cudaErrorInvalidDevice);
    EXPECT_STREQ(cudaGetErrorString(cudaGetLastError()), "invalid device ordinal");
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);  // read once, then cleared

    size_t free_before = 0, free_after = 0, total = 0;
    ASSERT_EQ(cudaMemGetInfo(&free_before, &total), cudaSuccess);
    void* p = nullptr;
    ASSERT_EQ(cudaMalloc(&p, 1 << 20), cudaSuccess);
    ASSERT_EQ(cudaMemGetInfo(&free_after, &total), cudaSuccess);
    EXPECT_EQ(free_before - free_after, size_t{1} << 20);
    EXPECT_EQ(total, 8ull << 30);
    EXPECT_EQ(cudaFree(p), cudaSuccess);
}

TEST_F(EmulatedRuntime, RegistryRefusesWhatWouldCorruptMemory) {
    void* p = nullptr;
    ASSERT_EQ(cudaMalloc(&p, 64), cudaSuccess);
    std::vector<char> host(128, 1);
    auto* bytes = static_cast<char*>(p);
    EXPECT_EQ(cudaMemcpy(p, host.data(), 64, cudaMemcpyHostToDevice), cudaSuccess);
    // One byte past the end, a start past the end, a host pointer as device memory.
    EXPECT_EQ(cudaMemcpy(p, host.data(), 65, cudaMemcpyHostToDevice), cudaErrorInvalidValue);
    EXPECT_EQ(cudaMemcpy(host.data(), bytes + 60, 8, cudaMemcpyDeviceToHost), cudaErrorInvalidValue);
    EXPECT_EQ(cudaMemcpy(host.data(), host.data() + 64, 8, cudaMemcpyDeviceToHost), cudaErrorInvalidValue);
    EXPECT_EQ(cudaMemset(bytes + 1, 0, 64), cudaErrorInvalidValue);
    EXPECT_EQ(cudaFree(bytes + 1), cudaErrorInvalidValue);
    EXPECT_EQ(cudaFree(p), cudaSuccess);
    EXPECT_EQ(cudaFree(p), cudaErrorInvalidValue);  // double free
    EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidValue);
}

TEST_F(EmulatedRuntime, ArmedAllocationFailsEachHolderWithItsTag) {
    using namespace orvik::optix;
    emu::fail_next("cudaMalloc");
    expect_error<std::runtime_error>([] { DeviceArray<float> a(16); }, "cudaMalloc: out of memory");
    emu::fail_next("cudaMalloc");
    expect_error<std::runtime_error>([] { SifDeviceArray<std::uint32_t> a(16); }, "cudaMalloc SIF: out of memory");
    emu::fail_next("cudaMalloc");
    expect_error<std::runtime_error>([] { SifProcessDeviceArray a(16); }, "cudaMalloc(SIF): out of memory");
    // Armed for the third call: the first two holders live, and the scope
    // that unwinds frees each exactly once.
    emu::fail_next("cudaMalloc", 2);
    expect_error<std::runtime_error>(
        [] {
            DeviceArray<std::uint8_t> a(8);
            DeviceArray<float> b(8);
            DeviceArray<float> c(8);
        },
        "cudaMalloc: out of memory");
    EXPECT_EQ(emu::call_count("cudaMalloc"), 6u);
    EXPECT_EQ(emu::call_count("cudaFree"), 2u);
}

TEST_F(EmulatedRuntime, ArmedCopiesAndClearsFailWithTheirTags) {
    using namespace orvik::optix;
    SifDeviceArray<float> sif(4);
    std::vector<float> host(4, 1.0f);
    emu::fail_next("cudaMemcpy");
    expect_error<std::runtime_error>([&] { sif.upload(host); }, "cudaMemcpy SIF H2D: invalid argument");
    emu::fail_next("cudaMemset");
    expect_error<std::runtime_error>([&] { sif.clear(); }, "cudaMemset SIF: invalid argument");
    emu::fail_next("cudaMemcpy");
    expect_error<std::runtime_error>([&] { sif.download(host); }, "cudaMemcpy SIF D2H: invalid argument");
    sif.upload(host);
    sif.clear();
    sif.download(host);
    EXPECT_EQ(host, std::vector<float>(4, 0.0f));
}

// The checks ask the runtime for a text only when there is an error to word.
TEST_F(EmulatedRuntime, ChecksReadErrorTextsOnlyOnFailure) {
    const auto text_calls = [] { return emu::call_count("cudaGetErrorString"); };
    orvik::optix::cuda_check(cudaSuccess, "mesh verts");
    orvik::optix::tagged_cuda_check(cudaSuccess, "cudaMalloc");
    EXPECT_EQ(text_calls(), 0u);
    EXPECT_THROW(orvik::optix::cuda_check(cudaErrorMemoryAllocation, "mesh verts"), std::runtime_error);
    EXPECT_EQ(text_calls(), 1u);
}

TEST_F(EmulatedRuntime, UnknownSeamKindIsRefused) {
    EXPECT_THROW(emu::fail_next("cudaMallocManaged"), std::invalid_argument);
    EXPECT_THROW(emu::set_driver("missing"), std::invalid_argument);
}

}  // namespace
