// The static-physiology kernel and its launcher
// (turbid/turbid_static_physiology.h): one thread per sample over the shared
// sample body, the first threads also reporting their owner's formulation.
#include <cuda_runtime_api.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "backends/optix/runtime/launch.h"
#include "backends/optix/runtime/scratch_buffer.h"
#include "backends/optix/turbid/turbid_state_kernels.h"
#include "backends/optix/turbid/turbid_static_physiology.h"
#include "core/device/turbid_owner_offsets.h"
#include "physiology/device/turbid_static_physiology_sample.h"

namespace orvik::backend {

namespace {

using turbid::StaticPhysiologyOwnerParameters;
static_assert(sizeof(StaticPhysiologyOwnerParameters) == 40);

// What the kernel reads, passed by value (104 bytes).
struct DeviceStaticPhysiologyRequest {
    std::uint32_t sample_count;
    std::uint32_t owner_count;
    const float* source_values;
    const std::uint64_t* owner_offsets;
    const StaticPhysiologyOwnerParameters* owners;
    const float* co2;
    const float* relative_humidity;
    const float* pressure;
    const float* oxygen;
    const float* vapor_pressure;
    std::uint32_t max_iterations;
    float tolerance;
    float* values;
    std::uint32_t* convergence;
    std::uint32_t* formulation;
};
static_assert(sizeof(DeviceStaticPhysiologyRequest) == 104);

// Thread i reports owner i's formulation, whether or not the owner drew a
// sample, and solves sample i.
__global__ void assemble_turbid_static_physiology(DeviceStaticPhysiologyRequest q) {
    const std::uint32_t i = blockIdx.x * blockDim.x + threadIdx.x;
    if (i < q.owner_count) q.formulation[i] = q.owners[i].formulation;
    if (i >= q.sample_count) return;
    const std::uint32_t o = turbid_owner_of(q.owner_offsets, q.owner_count, i);
    const physiology::TurbidLeafEnvironment environment{q.co2[o], q.relative_humidity[o], q.pressure[o], q.oxygen[o],
                                                        q.vapor_pressure[o]};
    q.convergence[i] = physiology::solve_turbid_static_physiology_sample(
        q.source_values, q.values, q.sample_count, i, q.owners[o], environment, q.max_iterations, q.tolerance);
}

struct PhysiologyErrors {
    static constexpr const char* allocation_tag = "cudaMalloc";
    static void fail(const char* tag, cudaError_t status) { throw_turbid_static_physiology_error(tag, status); }
};
using PhysiologyScratch = optix::ScratchBuffer<PhysiologyErrors>;

void check_physiology(cudaError_t status, const char* tag) {
    if (status != cudaSuccess) throw_turbid_static_physiology_error(tag, status);
}

}  // namespace

void throw_turbid_static_physiology_error(const char* tag, cudaError_t status) {
    throw std::runtime_error(std::string("CUDA Turbid static physiology: ") + tag +
                             " failed: " + cudaGetErrorString(status));
}

TurbidStaticPhysiologyLaunchResult launch_assemble_turbid_static_physiology(const TurbidStaticPhysiologyLaunch& in) {
    const std::size_t owners = in.owner_count;
    const bool sized = in.owners.size() == owners && in.co2.size() == owners && in.relative_humidity.size() == owners &&
                       in.pressure.size() == owners && in.oxygen.size() == owners && in.vapor_pressure.size() == owners;
    if (in.source_values == 0 || in.owner_offsets == 0 || in.values == 0 || in.convergence == 0 ||
        in.sample_count == 0 || owners == 0 || !sized) {
        throw std::invalid_argument("invalid OptiX resident Turbid static physiology inputs");
    }
    // One thread per sample and per owner, within a signed launch count.
    const std::uint32_t items = std::max(in.sample_count, in.owner_count);
    if (items > 0x7FFFFFFFu) throw std::overflow_error("OptiX Turbid static physiology exceeds native device indexing");

    PhysiologyScratch owner_buffer;
    PhysiologyScratch co2_buffer;
    PhysiologyScratch humidity_buffer;
    PhysiologyScratch pressure_buffer;
    PhysiologyScratch oxygen_buffer;
    PhysiologyScratch vapor_buffer;
    PhysiologyScratch formulation_buffer;
    DeviceStaticPhysiologyRequest q{};
    q.sample_count = in.sample_count;
    q.owner_count = in.owner_count;
    q.source_values = optix::device_pointer<const float>(in.source_values);
    q.owner_offsets = optix::device_pointer<const std::uint64_t>(in.owner_offsets);
    q.owners = owner_buffer.make(owners, in.owners.data(), "owner parameters upload");
    q.co2 = co2_buffer.make(owners, in.co2.data(), "co2 upload");
    q.relative_humidity = humidity_buffer.make(owners, in.relative_humidity.data(), "humidity upload");
    q.pressure = pressure_buffer.make(owners, in.pressure.data(), "pressure upload");
    q.oxygen = oxygen_buffer.make(owners, in.oxygen.data(), "oxygen upload");
    q.vapor_pressure = vapor_buffer.make(owners, in.vapor_pressure.data(), "vapor pressure upload");
    q.max_iterations = in.max_iterations;
    q.tolerance = in.tolerance;
    q.values = optix::device_pointer<float>(in.values);
    q.convergence = optix::device_pointer<std::uint32_t>(in.convergence);
    q.formulation = formulation_buffer.make<std::uint32_t>(owners);
    // An owner no thread reports on keeps all ones, which the check refuses.
    check_physiology(cudaMemset(q.formulation, 0xFF, sizeof(std::uint32_t) * owners), "formulation clear");

    optix::launch_items(assemble_turbid_static_physiology, static_cast<int>(items),
                        "CUDA Turbid static physiology: kernel launch failed",
                        "CUDA Turbid static physiology: kernel execution failed", q);

    std::vector<std::uint32_t> words(owners);
    check_physiology(cudaMemcpy(words.data(), q.formulation, sizeof(std::uint32_t) * owners, cudaMemcpyDeviceToHost),
                     "formulation download");
    TurbidStaticPhysiologyLaunchResult result;
    result.formulation.reserve(owners);
    for (std::size_t k = 0; k < owners; ++k) {
        if (words[k] > 1 || words[k] != in.owners[k].formulation) {
            throw std::runtime_error(
                "OptiX static physiology native formulation identity mismatch. No fallback was performed.");
        }
        result.formulation.push_back(static_cast<std::uint8_t>(words[k]));
    }
    result.groups = reduce_turbid_state_fields(in.values, in.convergence, in.owner_offsets, in.sample_count,
                                               in.owner_count, in.field_codes);
    return result;
}

}  // namespace orvik::backend
