// The device steps of the resident Turbid energy balance
// (cuda/turbid_energy_balance.cu): the longwave each leaf absorbs from the
// last thermal transport, each owner's leaf emission as its instance's
// source, the loop's stop test and the damped leaf solve. One thread per
// sample or owner over the shared leaf energy-balance bodies; the stop test
// is the only kernel with atomics.
//
// Every launcher checks its inputs before any device work
// (std::invalid_argument), uploads the owner records itself, waits for its
// kernel and frees its temporaries on every exit. A failed CUDA call throws
// std::runtime_error "CUDA Turbid energy balance: <tag> failed: <text>".
#pragma once

#include <cuda_runtime_api.h>

#include <cstddef>
#include <cstdint>

#include "backends/optix/optix_api/optix_api.h"
#include "physiology/turbid_energy_balance_request.h"

namespace orvik::backend {

using turbid::TurbidEnergyBalanceOwnerParameters;

[[noreturn]] void throw_turbid_energy_balance_error(const char* tag, cudaError_t status);

// The solve's request, passed by value. State buffers hold 32 planes of n
// f32 (plane 0 p_sun, 1 + f and 16 + f the sides of field f, 31 the weight).
struct DeviceEnergyBalanceRequest {
    std::uint32_t sample_count = 0;
    std::uint32_t owner_count = 0;
    const float* source_values = nullptr;
    const std::uint64_t* owner_offsets = nullptr;  // owners + 1
    const float* longwave = nullptr;               // n, absorbed by the leaf, W m-2
    const TurbidEnergyBalanceOwnerParameters* owners = nullptr;
    float air_temperature = 0.0f;  // K
    float vapor_pressure = 0.0f;   // Pa
    std::int32_t newton_max_iterations = 0;
    float newton_tolerance = 0.0f;  // K
    float damping = 0.0f;
    float convergence_tolerance = 0.0f;  // K
    float* temperature_sunlit = nullptr;  // n, read and written
    float* temperature_shaded = nullptr;
    float* values = nullptr;               // output state
    std::uint32_t* convergence = nullptr;  // n; 3 when the sample settled
    float* change = nullptr;               // n, K
};
static_assert(sizeof(DeviceEnergyBalanceRequest) == 104);
static_assert(offsetof(DeviceEnergyBalanceRequest, owners) == 32);
static_assert(offsetof(DeviceEnergyBalanceRequest, air_temperature) == 40);
static_assert(offsetof(DeviceEnergyBalanceRequest, temperature_sunlit) == 64);
static_assert(offsetof(DeviceEnergyBalanceRequest, change) == 96);

// longwave[s] = emissivity x (top[s] + bottom[s]), the bottom face only
// where the owner's leaves emit from it too (sidedness above 1): a
// one-sided leaf that absorbed from both faces would gain twice what it
// radiates in isothermal surroundings.
void launch_combine_turbid_longwave(CUdeviceptr top, CUdeviceptr bottom, CUdeviceptr owner_offsets,
                                    const TurbidEnergyBalanceOwnerParameters* owners, std::uint32_t n,
                                    std::uint32_t owner_count, CUdeviceptr longwave);

// Per owner with leaf area W > 0, the radiance of its leaves at the current
// temperatures: sum of weight x emissivity x sigma x (p Ts^4 + (1 - p) Th^4)
// / W / pi in f64, written at the owner's instance index when it is below
// instance_count (negative: none). instance_index may be null: the records'
// transport instance ids. An owner whose instance a later owner also names
// leaves it to that owner, so the winner does not depend on thread order.
void launch_reduce_energy_source(CUdeviceptr sunlit, CUdeviceptr shaded, CUdeviceptr p_sun, CUdeviceptr owner_offsets,
                                 CUdeviceptr weight, const TurbidEnergyBalanceOwnerParameters* owners,
                                 std::uint32_t owner_count, const std::int32_t* instance_index,
                                 std::uint32_t instance_count, CUdeviceptr instance_source);

// The largest change of an active owner's sample (K; a NaN when one is not a
// number) and whether each of their convergence words is 3.
struct EnergyBalanceStatus {
    float max_change = 0.0f;
    bool all_converged = true;
};
EnergyBalanceStatus launch_reduce_energy_status(CUdeviceptr change, CUdeviceptr convergence,
                                                const TurbidEnergyBalanceOwnerParameters* owners,
                                                CUdeviceptr owner_offsets, std::uint32_t n, std::uint32_t owner_count);

// One damped Newton solve of both leaves of every sample against the
// longwave; request.owners is replaced by the launcher's upload of owners.
void launch_solve_energy_balance_samples(DeviceEnergyBalanceRequest request,
                                         const TurbidEnergyBalanceOwnerParameters* owners);

}  // namespace orvik::backend
