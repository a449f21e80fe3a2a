// The shared host/device numerics must compile for the GPU, and give there
// what they give on the CPU. Without a GPU the launch fails with a "CUDA: "
// error and only the compilation is checked.

// Every header of core/device/, core/shading/ and physiology/device/,
// and the launch-parameter block (laid out alike on both sides),
// listed by CMake.
#include "all_device_headers.h"
#include "backends/optix/runtime/checks.h"
#include "models/lidar_beam_footprint.h"
#include "models/lidar_event_classifiers.h"
#include "models/lidar_waveform_returns.h"
#include "models/microwave_trunk.h"
#include "models/source_composition.h"
#include "models/water_lidar_returns.h"
#include "tests/support/leaf_fixtures.h"

#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <string>

namespace {

constexpr int kCount = 64;

struct Values {
    float planck;
    float uniform;
    orvik::Vec3f leaf_normal;
    float leaf_temperature;
    float scope_an;
    float coupled_temperature;
    bool inside;
};

// The test leaves with light and start temperature varying with i.
ORVIK_HD orvik::physiology::LeafPhotosynthesisInput leaf(int i) {
    orvik::physiology::LeafPhotosynthesisInput in = orvik::test::lit_leaf(0);
    in.apar = 20.0f * i;
    in.temperature = 285.0f + 0.5f * i;
    return in;
}

// Points on the diagonal of the unit tetrahedron: its corner, inside, past
// its slanted face at 1/3.
ORVIK_HD bool inside_tetrahedron(int i) {
    using orvik::turbid::ClosedBoundaryTriangle;
    const ClosedBoundaryTriangle t[4] = {
        {{{0, 0, 0, 0}, {0, 1, 0, 0}, {1, 0, 0, 0}}},
        {{{0, 0, 0, 0}, {1, 0, 0, 0}, {0, 0, 1, 0}}},
        {{{0, 0, 0, 0}, {0, 0, 1, 0}, {0, 1, 0, 0}}},
        {{{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}}},
    };
    const float s = 0.05f * static_cast<float>(i % 8);
    return orvik::turbid::closed_boundary_contains(t, 4, orvik::make_vec3(s, s, s), 1);
}

ORVIK_HD Values evaluate(int i) {
    orvik::Pcg32 rng = orvik::pixel_stream(static_cast<uint64_t>(i), 3);
    Values v;
    v.planck = orvik::planck_spectral_radiance_nm(400.0f + 100.0f * i, 300.0f);
    v.uniform = rng.next_float();
    v.leaf_normal = orvik::sample_leaf_normal(i % 6, rng);

    orvik::physiology::LeafEnergyBalanceInput balance = orvik::test::sunlit_leaf_balance();
    balance.temperature = 280.0f + i;
    balance.absorbed_shortwave = 10.0f * i;
    v.leaf_temperature = orvik::physiology::solve_leaf_energy_balance(balance).temperature;
    v.scope_an = orvik::physiology::biochemistry_with_fluorescence(leaf(i)).an;
    orvik::physiology::LeafEnergyExchangeInput exchange = orvik::test::sunlit_exchange(0.0f);
    exchange.absorbed_shortwave = 10.0f * i;
    v.coupled_temperature = orvik::physiology::solve_coupled_leaf_physiology(leaf(i), exchange).temperature;
    v.inside = inside_tetrahedron(i);
    return v;
}

__global__ void evaluate_kernel(Values* out) {
    const int i = blockIdx.x * blockDim.x + threadIdx.x;
    if (i < kCount) out[i] = evaluate(i);
}

// Runs the kernel; throws the "CUDA: " error of the first failing call.
void run_on_device(Values* host) {
    using orvik::optix::cuda_check;
    Values* device = nullptr;
    cuda_check(cudaMalloc(&device, sizeof(Values) * kCount), "cudaMalloc(device numerics)");
    evaluate_kernel<<<1, kCount>>>(device);
    cudaError_t status = cudaGetLastError();
    if (status == cudaSuccess) status = cudaMemcpy(host, device, sizeof(Values) * kCount, cudaMemcpyDeviceToHost);
    cudaFree(device);
    cuda_check(status, "device numerics");
}

TEST(DeviceNumerics, MatchTheHostOrFailAsCudaErrors) {
    Values device[kCount];
    try {
        run_on_device(device);
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()).rfind("CUDA: ", 0), 0u) << e.what();
        return;
    }
    for (int i = 0; i < kCount; ++i) {
        const Values host = evaluate(i);
        // Same stream and same float operations: the uniform draws agree
        // exactly; the transcendental functions may differ in the last bits.
        EXPECT_EQ(device[i].uniform, host.uniform);
        EXPECT_NEAR(device[i].planck, host.planck, 1e-5f * host.planck);
        EXPECT_NEAR(device[i].leaf_normal.z, host.leaf_normal.z, 1e-5f);
        // The leaf solves iterate on those functions: a little more slack.
        EXPECT_NEAR(device[i].leaf_temperature, host.leaf_temperature, 1e-3f) << i;
        EXPECT_NEAR(device[i].scope_an, host.scope_an, 1e-3f * std::fabs(host.scope_an) + 1e-4f) << i;
        EXPECT_NEAR(device[i].coupled_temperature, host.coupled_temperature, 1e-3f) << i;
        EXPECT_EQ(device[i].inside, host.inside);
        EXPECT_EQ(host.inside, i % 8 < 7) << i;
    }
}

}  // namespace
