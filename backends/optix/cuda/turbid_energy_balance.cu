// The resident Turbid energy-balance kernels and their launchers
// (turbid/turbid_energy_balance_kernels.h): per-sample and per-owner loops
// over the shared leaf energy-balance bodies
// (physiology/device/leaf_energy_balance.h); nothing is computed here but
// indices, the owners' mean emission and the damped move.
#include <cuda_runtime_api.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "backends/optix/runtime/launch.h"
#include "backends/optix/runtime/scratch_buffer.h"
#include "backends/optix/turbid/turbid_energy_balance_kernels.h"
#include "core/device/float_bits.h"
#include "core/device/turbid_owner_offsets.h"
#include "physiology/device/leaf_energy_balance.h"
#include "turbid/workflow_words.h"

namespace orvik::backend {

namespace {

using physiology::LeafEnergyBalanceInput;
using physiology::LeafEnergyBalanceResult;

using turbid::kConvergedBoth;
using turbid::kShadedPlane;
using turbid::kSunlitPlane;
using turbid::kWeightPlane;
// The fields the solve reads and writes; absorbed_sw_direct holds the side's
// shortwave of both faces.
constexpr std::uint32_t field_code(turbid::TurbidStateField field) { return static_cast<std::uint32_t>(field); }
constexpr std::uint32_t kShortwaveField = field_code(turbid::TurbidStateField::absorbed_sw_direct);
constexpr std::uint32_t kLongwaveTopField = field_code(turbid::TurbidStateField::absorbed_lw_top);
constexpr std::uint32_t kTemperatureField = field_code(turbid::TurbidStateField::temperature);
constexpr std::uint32_t kSensibleField = field_code(turbid::TurbidStateField::sensible_heat);
constexpr std::uint32_t kLatentField = field_code(turbid::TurbidStateField::latent_heat);
constexpr std::uint32_t kEmittedField = field_code(turbid::TurbidStateField::emitted_longwave);
constexpr double kStefanBoltzmannExact = 5.670374419e-8;
// The f32 value of 1 / pi, widened, as the CPU stage divides by it.
constexpr double kInversePi = static_cast<double>(0.31830987334251404f);

// A non-negative change orders as its bits, and a NaN's lie above every
// number's (core/device/float_bits.h).
ORVIK_HD inline bool not_a_number(float value) { return (float_bits(value) & 0x7FFFFFFFu) > 0x7F800000u; }

__global__ void combine_turbid_longwave(const float* top, const float* bottom, const std::uint64_t* offsets,
                                        const TurbidEnergyBalanceOwnerParameters* owners, std::uint32_t n,
                                        std::uint32_t owner_count, float* longwave) {
    const std::uint32_t s = blockIdx.x * blockDim.x + threadIdx.x;
    if (s >= n) return;
    const TurbidEnergyBalanceOwnerParameters& o = owners[turbid_owner_of(offsets, owner_count, s)];
    const float faces = o.sidedness > 1.0f ? top[s] + bottom[s] : top[s];
    longwave[s] = o.emissivity * faces;
}

__global__ void reduce_energy_source(const float* sunlit, const float* shaded, const float* p_sun,
                                     const std::uint64_t* offsets, const float* weight,
                                     const TurbidEnergyBalanceOwnerParameters* owners, std::uint32_t owner_count,
                                     const std::int32_t* instance_index, std::uint32_t instance_count,
                                     float* instance_source) {
    const std::uint32_t o = blockIdx.x * blockDim.x + threadIdx.x;
    if (o >= owner_count) return;
    const std::int32_t instance = instance_index[o];
    if (instance < 0 || static_cast<std::uint32_t>(instance) >= instance_count) return;
    for (std::uint32_t later = o + 1; later < owner_count; ++later) {
        if (instance_index[later] == instance) return;
    }
    const double e = owners[o].emissivity;
    double total = 0.0;
    double sum = 0.0;
    for (std::uint64_t s = offsets[o]; s < offsets[o + 1]; ++s) {
        const double ts = sunlit[s];
        const double th = shaded[s];
        const double p = p_sun[s];
        const double w = weight[s];
        sum += w * e * kStefanBoltzmannExact * (p * ts * ts * ts * ts + (1.0 - p) * th * th * th * th);
        total += w;
    }
    instance_source[instance] = total > 0.0 ? static_cast<float>(sum / total * kInversePi) : 0.0f;
}

__global__ void reduce_energy_status(const float* change, const std::uint32_t* convergence,
                                     const TurbidEnergyBalanceOwnerParameters* owners, const std::uint64_t* offsets,
                                     std::uint32_t n, std::uint32_t owner_count, unsigned int* max_bits,
                                     unsigned int* all_converged) {
    const std::uint32_t s = blockIdx.x * blockDim.x + threadIdx.x;
    if (s >= n) return;
    if (owners[turbid_owner_of(offsets, owner_count, s)].active == 0) return;
    atomicMax(max_bits, float_bits(change[s]));
    if ((convergence[s] & kConvergedBoth) != kConvergedBoth) atomicAnd(all_converged, 0u);
}

ORVIK_HD inline LeafEnergyBalanceInput leaf_input(const DeviceEnergyBalanceRequest& q,
                                                  const TurbidEnergyBalanceOwnerParameters& o, float temperature,
                                                  float shortwave, float longwave) {
    return physiology::owner_leaf_energy_balance_input(o, temperature, shortwave, longwave, q.air_temperature,
                                                       q.vapor_pressure, q.newton_max_iterations, q.newton_tolerance);
}

__global__ void solve_energy_balance_samples(DeviceEnergyBalanceRequest q) {
    const std::uint32_t s = blockIdx.x * blockDim.x + threadIdx.x;
    if (s >= q.sample_count) return;
    const TurbidEnergyBalanceOwnerParameters& o = q.owners[turbid_owner_of(q.owner_offsets, q.owner_count, s)];
    const std::uint64_t plane = q.sample_count;
    const auto at = [&](std::uint32_t p) { return std::uint64_t{p} * plane + s; };
    const auto sunlit = [&](std::uint32_t field) { return at(kSunlitPlane + field); };
    const auto shaded = [&](std::uint32_t field) { return at(kShadedPlane + field); };

    // p_sun, the shortwave and longwave fields and apar_total of both sides,
    // and the weight; an, gs, ci and phi_f stay 0.
    const std::uint32_t carried[] = {0, 1, 2, 3, 4, 5, 14};
    q.values[at(0)] = q.source_values[at(0)];
    q.values[at(kWeightPlane)] = q.source_values[at(kWeightPlane)];
    for (const std::uint32_t f : carried) {
        q.values[sunlit(f)] = q.source_values[sunlit(f)];
        q.values[shaded(f)] = q.source_values[shaded(f)];
    }
    const float longwave = q.longwave[s];
    q.values[sunlit(kLongwaveTopField)] = longwave;
    q.values[shaded(kLongwaveTopField)] = longwave;

    const float old_sunlit = q.temperature_sunlit[s];
    const float old_shaded = q.temperature_shaded[s];
    if (o.active == 0) {
        q.values[sunlit(kTemperatureField)] = old_sunlit;
        q.values[shaded(kTemperatureField)] = old_shaded;
        q.convergence[s] = kConvergedBoth;
        q.change[s] = 0.0f;
        return;
    }
    const LeafEnergyBalanceInput lit_in =
        leaf_input(q, o, old_sunlit, q.source_values[sunlit(kShortwaveField)], longwave);
    const LeafEnergyBalanceInput dark_in =
        leaf_input(q, o, old_shaded, q.source_values[shaded(kShortwaveField)], longwave);
    const LeafEnergyBalanceResult lit = physiology::solve_leaf_energy_balance(lit_in);
    const LeafEnergyBalanceResult dark = physiology::solve_leaf_energy_balance(dark_in);

    const float d = q.damping;
    const float new_sunlit = (1.0f - d) * old_sunlit + d * lit.temperature;
    const float new_shaded = (1.0f - d) * old_shaded + d * dark.temperature;
    const float move_sunlit = fabsf(new_sunlit - old_sunlit);
    const float move_shaded = fabsf(new_shaded - old_shaded);
    // fmaxf would drop a NaN; the loop must see it.
    const float change = not_a_number(move_sunlit) || not_a_number(move_shaded) ? float_from_bits(0x7FC00000u)
                         : move_sunlit > move_shaded                            ? move_sunlit
                                                                                : move_shaded;
    q.temperature_sunlit[s] = new_sunlit;
    q.temperature_shaded[s] = new_shaded;

    const auto store = [&](const auto& index, const LeafEnergyBalanceInput& in, float temperature) {
        const LeafEnergyBalanceResult terms = physiology::leaf_energy_balance_terms(in, temperature, 0);
        q.values[index(kTemperatureField)] = temperature;
        q.values[index(kSensibleField)] = terms.sensible_heat;
        q.values[index(kLatentField)] = terms.latent_heat;
        q.values[index(kEmittedField)] = terms.emitted_longwave;
    };
    store(sunlit, lit_in, new_sunlit);
    store(shaded, dark_in, new_shaded);
    const bool settled = lit.converged != 0 && dark.converged != 0 && change < q.convergence_tolerance;
    q.convergence[s] = settled ? kConvergedBoth : 0u;
    q.change[s] = change;
}

struct EnergyBalanceErrors {
    static constexpr const char* allocation_tag = "cudaMalloc";
    static void fail(const char* tag, cudaError_t status) { throw_turbid_energy_balance_error(tag, status); }
};
// A temporary of one launcher, freed on every exit.
using EnergyBalanceScratch = optix::ScratchBuffer<EnergyBalanceErrors>;

template <typename... Params, typename... Args>
void launch_energy_balance(void (*kernel)(Params...), std::uint32_t items, const char* launch_tag,
                           const char* execution_tag, Args&&... args) {
    optix::launch_items_reporting(&throw_turbid_energy_balance_error, kernel, static_cast<int>(items), launch_tag,
                                  execution_tag, std::forward<Args>(args)...);
}

void check_energy_balance(cudaError_t status, const char* tag) {
    if (status != cudaSuccess) throw_turbid_energy_balance_error(tag, status);
}

// Counts that reach a grid of int blocks.
bool launchable(std::uint32_t items) { return items > 0 && items <= 0x7FFFFFFFu; }

}  // namespace

void throw_turbid_energy_balance_error(const char* tag, cudaError_t status) {
    throw std::runtime_error(std::string("CUDA Turbid energy balance: ") + tag +
                             " failed: " + cudaGetErrorString(status));
}

void launch_combine_turbid_longwave(CUdeviceptr top, CUdeviceptr bottom, CUdeviceptr owner_offsets,
                                    const TurbidEnergyBalanceOwnerParameters* owners, std::uint32_t n,
                                    std::uint32_t owner_count, CUdeviceptr longwave) {
    if (top == 0 || bottom == 0 || owner_offsets == 0 || owners == nullptr || !launchable(n) || owner_count == 0 ||
        longwave == 0) {
        throw std::invalid_argument("invalid OptiX resident Turbid longwave combine inputs");
    }
    EnergyBalanceScratch records;
    const TurbidEnergyBalanceOwnerParameters* device_owners =
        records.make(owner_count, owners, "longwave owner upload");
    launch_energy_balance(combine_turbid_longwave, n, "longwave combine launch", "longwave combine execution",
                          optix::device_pointer<const float>(top), optix::device_pointer<const float>(bottom),
                          optix::device_pointer<const std::uint64_t>(owner_offsets), device_owners, n, owner_count,
                          optix::device_pointer<float>(longwave));
}

void launch_reduce_energy_source(CUdeviceptr sunlit, CUdeviceptr shaded, CUdeviceptr p_sun, CUdeviceptr owner_offsets,
                                 CUdeviceptr weight, const TurbidEnergyBalanceOwnerParameters* owners,
                                 std::uint32_t owner_count, const std::int32_t* instance_index,
                                 std::uint32_t instance_count, CUdeviceptr instance_source) {
    if (sunlit == 0 || shaded == 0 || p_sun == 0 || owner_offsets == 0 || weight == 0 || owners == nullptr ||
        !launchable(owner_count) || instance_source == 0) {
        throw std::invalid_argument("invalid OptiX resident Turbid energy-source reduction inputs");
    }
    std::vector<std::int32_t> indices;
    if (instance_index == nullptr) {
        for (std::uint32_t k = 0; k < owner_count; ++k) indices.push_back(owners[k].transport_instance_id);
        instance_index = indices.data();
    }
    EnergyBalanceScratch records;
    EnergyBalanceScratch instances;
    const TurbidEnergyBalanceOwnerParameters* device_owners =
        records.make(owner_count, owners, "energy-source owner upload");
    const std::int32_t* device_instances = instances.make(owner_count, instance_index, "energy-source instance upload");
    launch_energy_balance(reduce_energy_source, owner_count, "energy-source reduce launch",
                          "energy-source reduce execution", optix::device_pointer<const float>(sunlit),
                          optix::device_pointer<const float>(shaded), optix::device_pointer<const float>(p_sun),
                          optix::device_pointer<const std::uint64_t>(owner_offsets),
                          optix::device_pointer<const float>(weight), device_owners, owner_count, device_instances,
                          instance_count, optix::device_pointer<float>(instance_source));
}

EnergyBalanceStatus launch_reduce_energy_status(CUdeviceptr change, CUdeviceptr convergence,
                                                const TurbidEnergyBalanceOwnerParameters* owners,
                                                CUdeviceptr owner_offsets, std::uint32_t n, std::uint32_t owner_count) {
    if (change == 0 || convergence == 0 || owners == nullptr || owner_offsets == 0 || !launchable(n) ||
        owner_count == 0) {
        throw std::invalid_argument("invalid OptiX resident Turbid energy-status reduction inputs");
    }
    EnergyBalanceScratch records;
    EnergyBalanceScratch words;
    const TurbidEnergyBalanceOwnerParameters* device_owners =
        records.make(owner_count, owners, "energy-status owner upload");
    unsigned int* status = words.make<unsigned int>(2);
    const unsigned int start[2] = {0u, 1u};
    check_energy_balance(cudaMemcpy(status, &start[0], sizeof(unsigned int), cudaMemcpyHostToDevice),
                         "energy-status max zero");
    check_energy_balance(cudaMemcpy(status + 1, &start[1], sizeof(unsigned int), cudaMemcpyHostToDevice),
                         "energy-status all init");
    launch_energy_balance(
        reduce_energy_status, n, "energy-status reduce launch", "energy-status reduce execution",
        optix::device_pointer<const float>(change), optix::device_pointer<const std::uint32_t>(convergence),
        device_owners, optix::device_pointer<const std::uint64_t>(owner_offsets), n, owner_count, status, status + 1);
    unsigned int host[2] = {0u, 0u};
    check_energy_balance(cudaMemcpy(&host[0], status, sizeof(unsigned int), cudaMemcpyDeviceToHost),
                         "energy-status max download");
    check_energy_balance(cudaMemcpy(&host[1], status + 1, sizeof(unsigned int), cudaMemcpyDeviceToHost),
                         "energy-status all download");
    EnergyBalanceStatus out;
    std::memcpy(&out.max_change, &host[0], sizeof out.max_change);
    out.all_converged = host[1] != 0;
    return out;
}

void launch_solve_energy_balance_samples(DeviceEnergyBalanceRequest request,
                                         const TurbidEnergyBalanceOwnerParameters* owners) {
    if (request.source_values == nullptr || request.owner_offsets == nullptr || owners == nullptr ||
        request.longwave == nullptr || request.values == nullptr || request.convergence == nullptr ||
        request.change == nullptr || request.temperature_sunlit == nullptr || request.temperature_shaded == nullptr ||
        !launchable(request.sample_count) || request.owner_count == 0) {
        throw std::invalid_argument("invalid OptiX resident Turbid energy-balance solve inputs");
    }
    EnergyBalanceScratch records;
    request.owners = records.make(request.owner_count, owners, "energy-balance owner upload");
    launch_energy_balance(solve_energy_balance_samples, request.sample_count, "energy-balance solve launch",
                          "energy-balance solve execution", request);
}

}  // namespace orvik::backend
