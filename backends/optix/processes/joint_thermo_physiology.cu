// The joint thermo-physiology kernels and their launchers: one thread per
// element (per sample for the Turbid state) over the shared element bodies
// (physiology/device/joint_element.h, joint_exchange.h); nothing is computed
// here but indices.
#include <cuda_runtime_api.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <stdexcept>

#include "backends/optix/processes/joint_thermo_physiology.h"
#include "backends/optix/runtime/checks.h"
#include "backends/optix/runtime/launch.h"
#include "core/device/float_bits.h"
#include "physiology/device/joint_element.h"
#include "physiology/device/joint_exchange.h"
#include "turbid/workflow_words.h"

namespace orvik::optix {

namespace {

using physiology::JointElement;
using physiology::JointElementRepresentation;
using Slot = JointValueSlot;

using turbid::kConvergedBoth;
using turbid::kShadedPlane;
using turbid::kStatePlanes;
using turbid::kSunlitPlane;

ORVIK_HD inline bool is(const JointElement& e, JointElementRepresentation r) {
    return e.representation_code == static_cast<std::uint8_t>(r);
}

ORVIK_HD inline float& slot(const JointDeviceView& v, Slot s, std::uint32_t i) {
    return v.values[static_cast<std::uint64_t>(s) * v.n_elements + i];
}

__global__ void publish_sources(JointDeviceView v, float* primitive_temperature, float* instance_temperature_sunlit,
                                float* instance_temperature_shaded, float* instance_sunlit_fraction,
                                float* instance_emissivity) {
    const std::uint32_t i = blockIdx.x * blockDim.x + threadIdx.x;
    if (i >= v.n_elements) return;
    const JointElement& e = v.elements[i];
    const float f = slot(v, Slot::sunlit_fraction, i);
    const float t_sunlit = slot(v, Slot::temperature_sunlit, i);
    const float t_shaded = slot(v, Slot::temperature_shaded, i);
    const double mean = physiology::joint_fourth_power_mean(f, t_sunlit, t_shaded);
    if (is(e, JointElementRepresentation::mesh)) {
        if (e.local_index < v.n_primitives) {
            primitive_temperature[e.local_index] = physiology::joint_grey_body_temperature(mean);
        }
    } else if (is(e, JointElementRepresentation::terrain)) {
        // The first terrain element speaks for the terrain, so the winner
        // does not depend on thread order.
        for (std::uint32_t j = 0; j < i; ++j) {
            if (is(v.elements[j], JointElementRepresentation::terrain)) return;
        }
        const float t = physiology::joint_grey_body_temperature(mean);
        for (std::uint32_t k = 0; k < v.n_terrain_primitives; ++k) {
            const std::uint32_t p = v.terrain_primitive_indices[k];
            if (p < v.n_primitives) primitive_temperature[p] = t;
        }
    } else if (is(e, JointElementRepresentation::turbid) && v.n_owners > 0) {
        const std::int32_t k = v.transport_instance_ids[i];
        if (k < 0 || static_cast<std::uint32_t>(k) >= v.n_instances) return;
        instance_temperature_sunlit[k] = t_sunlit;
        instance_temperature_shaded[k] = t_shaded;
        instance_sunlit_fraction[k] = f;
        instance_emissivity[k] = v.emissivity[i];
        v.instance_radiance[k] = physiology::joint_longwave_radiance(v.emissivity[i], mean);
    }
}

// What element i absorbs of the traced longwave: its primitive, the
// terrain primitives by area, or its owner's samples by leaf area.
ORVIK_HD inline float absorbed_longwave(const JointDeviceView& v, std::uint32_t i, const float* top,
                                        const float* bottom, const float* leaf_top, const float* leaf_bottom,
                                        const turbid::TurbidLeafAreaSample* samples,
                                        const std::uint64_t* owner_offsets) {
    const JointElement& e = v.elements[i];
    physiology::JointLongwaveMean mean{v.emissivity[i], v.sidedness[i]};
    if (is(e, JointElementRepresentation::mesh)) {
        const std::uint32_t p = e.local_index;
        if (p < v.n_primitives) mean.add(1.0, top[p], bottom[p]);
    } else if (is(e, JointElementRepresentation::terrain)) {
        for (std::uint32_t k = 0; k < v.n_terrain_primitives; ++k) {
            const std::uint32_t p = v.terrain_primitive_indices[k];
            if (p < v.n_primitives) mean.add(v.primitive_areas[p], top[p], bottom[p]);
        }
    } else if (is(e, JointElementRepresentation::turbid)) {
        const std::uint32_t r = e.local_index;
        if (r < v.n_owners) {
            for (std::uint64_t j = owner_offsets[r]; j < owner_offsets[r + 1]; ++j) {
                mean.add(samples[j].weight, leaf_top[j], leaf_bottom[j]);
            }
        }
    }
    return mean.value();
}

__global__ void solve_elements(JointDeviceView v, const float* top, const float* bottom, const float* leaf_top,
                               const float* leaf_bottom, const turbid::TurbidLeafAreaSample* samples,
                               const std::uint64_t* owner_offsets, JointStatusDevice* status, bool update) {
    const std::uint32_t i = blockIdx.x * blockDim.x + threadIdx.x;
    if (i >= v.n_elements) return;
    const JointElement& e = v.elements[i];
    const float lw = absorbed_longwave(v, i, top, bottom, leaf_top, leaf_bottom, samples, owner_offsets);
    slot(v, Slot::absorbed_longwave, i) = lw;
    const bool farquhar = e.mode_code == physiology::kJointModeFarquhar;
    slot(v, Slot::formulation, i) = farquhar ? v.formulation[i] : kJointNoFormulation;
    if (e.dynamic == 0) return;

    const physiology::JointElementSideInput in = physiology::joint_element_side_input(v, i, farquhar);
    const physiology::JointElementSideResult sl = physiology::solve_joint_element_side(
        in, slot(v, Slot::temperature_sunlit, i), v.absorbed_shortwave_sunlit[i], v.apar_sunlit[i], lw,
        slot(v, Slot::an_sunlit, i), slot(v, Slot::gs_sunlit, i), update);
    const physiology::JointElementSideResult sh = physiology::solve_joint_element_side(
        in, slot(v, Slot::temperature_shaded, i), v.absorbed_shortwave_shaded[i], v.apar_shaded[i], lw,
        slot(v, Slot::an_shaded, i), slot(v, Slot::gs_shaded, i), update);
    // An evaluation's side temperatures are the ones it started from.
    const float f = slot(v, Slot::sunlit_fraction, i);
    const auto write = [&](Slot sunlit, Slot shaded, Slot combined, float a, float b) {
        slot(v, sunlit, i) = a;
        slot(v, shaded, i) = b;
        slot(v, combined, i) = physiology::joint_blend(f, a, b);
    };
    write(Slot::temperature_sunlit, Slot::temperature_shaded, Slot::temperature, sl.temperature, sh.temperature);
    write(Slot::an_sunlit, Slot::an_shaded, Slot::an, sl.an, sh.an);
    write(Slot::gs_sunlit, Slot::gs_shaded, Slot::gs, sl.gs, sh.gs);
    write(Slot::phi_f_sunlit, Slot::phi_f_shaded, Slot::phi_f, sl.phi_f, sh.phi_f);
    write(Slot::net_radiation_sunlit, Slot::net_radiation_shaded, Slot::net_radiation, sl.net_radiation,
          sh.net_radiation);
    write(Slot::sensible_heat_sunlit, Slot::sensible_heat_shaded, Slot::sensible_heat, sl.sensible_heat,
          sh.sensible_heat);
    write(Slot::latent_heat_sunlit, Slot::latent_heat_shaded, Slot::latent_heat, sl.latent_heat, sh.latent_heat);
    slot(v, Slot::absorbed_shortwave, i) = physiology::joint_blend(f, sl.absorbed_shortwave, sh.absorbed_shortwave);
    slot(v, Slot::emitted_longwave, i) = physiology::joint_blend(f, sl.emitted_longwave, sh.emitted_longwave);

    const auto raise_maximum = [](float* maximum, float sunlit, float shaded) {
        unsigned int* word = reinterpret_cast<unsigned int*>(maximum);
        atomicMax(word, float_bits(sunlit));
        atomicMax(word, float_bits(shaded));
    };
    raise_maximum(&status->max_temperature_change, sl.temperature_change, sh.temperature_change);
    raise_maximum(&status->max_energy_residual, sl.energy_residual, sh.energy_residual);
    raise_maximum(&status->max_physiology_change, sl.physiology_change, sh.physiology_change);
    if (sl.converged == 0 || sh.converged == 0) atomicAnd(&status->converged, 0);
}

__global__ void assemble_turbid_state(const float* radiation_values, const float* element_values,
                                      const float* apar_sunlit, const float* apar_shaded,
                                      const std::uint64_t* owner_offsets, const std::uint32_t* owner_rows,
                                      std::uint32_t n_samples, std::uint32_t n_owners, std::uint32_t n_elements,
                                      float* state_values, std::uint32_t* convergence) {
    (void)apar_sunlit;
    (void)apar_shaded;
    const std::uint32_t s = blockIdx.x * blockDim.x + threadIdx.x;
    if (s >= n_samples) return;
    std::uint32_t o = 0;
    while (o + 1 < n_owners && owner_offsets[o + 1] <= s) ++o;
    const std::uint64_t n = n_samples;
    for (std::uint32_t plane = 0; plane < kStatePlanes; ++plane) {
        state_values[plane * n + s] = radiation_values[plane * n + s];
    }
    const std::uint32_t e = owner_rows[o];
    if (e < n_elements) {
        const auto value = [&](Slot k) { return element_values[static_cast<std::uint64_t>(k) * n_elements + e]; };
        const auto side = [&](std::uint32_t first, Slot t, Slot an, Slot gs, Slot phi_f) {
            using F = turbid::TurbidStateField;
            const auto at = [&](F field) { return (first + static_cast<std::uint32_t>(field)) * n + s; };
            state_values[at(F::temperature)] = value(t);
            state_values[at(F::an)] = value(an);
            state_values[at(F::gs)] = value(gs);
            state_values[at(F::phi_f)] = value(phi_f);
        };
        state_values[s] = value(Slot::sunlit_fraction);
        side(kSunlitPlane, Slot::temperature_sunlit, Slot::an_sunlit, Slot::gs_sunlit, Slot::phi_f_sunlit);
        side(kShadedPlane, Slot::temperature_shaded, Slot::an_shaded, Slot::gs_shaded, Slot::phi_f_shaded);
    }
    convergence[s] = kConvergedBoth;
}

// Launch counts are ints; the request's limits keep E and S far below.
int items(std::uint32_t n) { return static_cast<int>(n); }

}  // namespace

physiology::JointIterationStatus joint_iteration_status(const JointStatusDevice& device) {
    return physiology::joint_device_iteration_status(device, kJointNonFinite);
}

void check_joint_element_values(std::span<const float> values) {
    for (const float value : values) {
        if (!std::isfinite(value)) throw std::runtime_error(kJointNonFinite);
    }
}

void launch_publish_sources(const JointDeviceView& view, float* primitive_temperature,
                            float* instance_temperature_sunlit, float* instance_temperature_shaded,
                            float* instance_sunlit_fraction, float* instance_emissivity) {
    tagged_cuda_check(cudaMemset(view.instance_radiance, 0, sizeof(float) * view.n_instances),
                      "joint instance source clear");
    if (view.n_elements == 0) return;
    launch_items(publish_sources, items(view.n_elements), "joint source publish launch",
                 "joint source publish execution", view, primitive_temperature, instance_temperature_sunlit,
                 instance_temperature_shaded, instance_sunlit_fraction, instance_emissivity);
}

void launch_solve_elements(const JointDeviceView& view, const float* top, const float* bottom, const float* leaf_top,
                           const float* leaf_bottom, const turbid::TurbidLeafAreaSample* samples,
                           const std::uint64_t* owner_offsets, JointStatusDevice* status, bool update) {
    tagged_cuda_check(cudaMemset(status, 0, sizeof(JointStatusDevice)), "joint status clear");
    const std::int32_t converged = 1;
    tagged_cuda_check(cudaMemcpy(reinterpret_cast<char*>(status) + offsetof(JointStatusDevice, converged), &converged,
                                 sizeof converged, cudaMemcpyHostToDevice),
                      "joint status convergence seed");
    if (view.n_elements == 0) return;
    launch_items(solve_elements, items(view.n_elements), "joint solve launch", "joint solve execution", view, top,
                 bottom, leaf_top, leaf_bottom, samples, owner_offsets, status, update);
}

void launch_assemble_turbid_state(const float* radiation_values, const float* element_values, const float* apar_sunlit,
                                  const float* apar_shaded, const std::uint64_t* owner_offsets,
                                  const std::uint32_t* owner_rows, std::uint32_t sample_count,
                                  std::uint32_t owner_count, std::uint32_t element_count, float* state_values,
                                  std::uint32_t* convergence) {
    if (radiation_values == nullptr || element_values == nullptr || apar_sunlit == nullptr || apar_shaded == nullptr ||
        owner_offsets == nullptr || owner_rows == nullptr || state_values == nullptr || convergence == nullptr ||
        sample_count == 0 || owner_count == 0 || element_count == 0) {
        throw std::invalid_argument("invalid OptiX joint resident physiology state inputs");
    }
    launch_items(assemble_turbid_state, items(sample_count), "joint Turbid state assembly launch",
                 "joint Turbid state assembly execution", radiation_values, element_values, apar_sunlit, apar_shaded,
                 owner_offsets, owner_rows, sample_count, owner_count, element_count, state_values, convergence);
}

}  // namespace orvik::optix
