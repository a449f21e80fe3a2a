// The by-value parameter records of the plant-process kernels. Their layouts
// are device interface: the sizes and offsets are fixed below. The field
// names are the host requests', so one element body reads either.
#pragma once

#include <cstddef>
#include <cstdint>

#include "physiology/device/plant_process_elements.h"

namespace orvik::optix {

struct DevicePhysiologyRequest {
    std::int32_t n_elements = 0;
    std::int32_t n_bands = 0;
    const float* apar = nullptr;  // [element, band]
    const float* temperature = nullptr;
    const float* co2 = nullptr;
    const float* relative_humidity = nullptr;
    const float* vcmax25 = nullptr;
    const float* jmax25 = nullptr;
    const float* rd25 = nullptr;
    const float* ball_berry_slope = nullptr;
    const float* ball_berry_intercept = nullptr;
    const float* quantum_yield = nullptr;
    std::int32_t dynamic_energy_balance = 0;
    std::int32_t solve_leaf_temperature = 0;
    // Zeros outside the energy-balance mode.
    const float* absorbed_shortwave = nullptr;
    const float* absorbed_longwave = nullptr;
    const float* air_temperature = nullptr;
    const float* vapor_pressure = nullptr;
    const float* pressure = nullptr;
    const float* wind = nullptr;
    const float* emissivity = nullptr;
    const float* sidedness = nullptr;
    const float* leaf_width = nullptr;
    const float* stomata_sides = nullptr;
    std::int32_t max_iterations = 0;
    float tolerance = 0.0f;
};

static_assert(sizeof(DevicePhysiologyRequest) == 184 && alignof(DevicePhysiologyRequest) == 8);
static_assert(offsetof(DevicePhysiologyRequest, apar) == 8 && offsetof(DevicePhysiologyRequest, quantum_yield) == 80);
static_assert(offsetof(DevicePhysiologyRequest, dynamic_energy_balance) == 88 &&
              offsetof(DevicePhysiologyRequest, solve_leaf_temperature) == 92);
static_assert(offsetof(DevicePhysiologyRequest, absorbed_shortwave) == 96 &&
              offsetof(DevicePhysiologyRequest, stomata_sides) == 168);
static_assert(offsetof(DevicePhysiologyRequest, max_iterations) == 176 &&
              offsetof(DevicePhysiologyRequest, tolerance) == 180);

// The outputs of solve_physiology_kernel, in argument order.
struct PhysiologyKernelOutputs {
    float* an;
    float* gs;
    float* ci;
    float* phi_f;
    std::uint8_t* converged;
    float* temperature;
    float* net_radiation;
    float* sensible_heat;
    float* latent_heat;
};

struct DeviceFixedEnergyRequest {
    std::int32_t n_elements = 0;
    const std::uint8_t* active = nullptr;
    const float* temperature = nullptr;
    const float* absorbed_shortwave = nullptr;
    const float* absorbed_longwave = nullptr;
    const float* emissivity = nullptr;
    const float* sidedness = nullptr;
    const float* sensible_derivative = nullptr;
    const float* latent_coefficient = nullptr;
    const float* ground_heat = nullptr;
    float air_temperature = 0.0f;
    float vapor_pressure = 0.0f;
    std::int32_t newton_max_iterations = 0;  // 0: the terms at the given temperatures
    float newton_tolerance = 0.0f;
};

static_assert(sizeof(DeviceFixedEnergyRequest) == 96 && alignof(DeviceFixedEnergyRequest) == 8);
static_assert(offsetof(DeviceFixedEnergyRequest, active) == 8 &&
              offsetof(DeviceFixedEnergyRequest, temperature) == 16 &&
              offsetof(DeviceFixedEnergyRequest, ground_heat) == 72);
static_assert(offsetof(DeviceFixedEnergyRequest, air_temperature) == 80 &&
              offsetof(DeviceFixedEnergyRequest, vapor_pressure) == 84 &&
              offsetof(DeviceFixedEnergyRequest, newton_max_iterations) == 88 &&
              offsetof(DeviceFixedEnergyRequest, newton_tolerance) == 92);

// The outputs of solve_fixed_energy_kernel, in argument order.
struct FixedEnergyKernelOutputs {
    float* temperature;
    float* net_radiation;
    float* sensible_heat;
    float* latent_heat;
    float* emitted_longwave;
    std::uint8_t* converged;
};

// One launch of each kernel over the record's elements (n >= 1) by the
// module's launch convention; throws the kernels' launch and execution tags.
// The two static-process launches are declared after their records.
void launch_solve_physiology(const DevicePhysiologyRequest& request, const PhysiologyKernelOutputs& out);
void launch_solve_fixed_energy(const DeviceFixedEnergyRequest& request, const FixedEnergyKernelOutputs& out);

// The absorbed-PAR record. The selected spectra and their flags are always
// given: zeros stand for an absent selected set. The material count is not
// passed: the validated material ids are trusted.
struct DeviceAbsorbedParRequest {
    std::int32_t n_elements = 0;
    std::int32_t n_bands = 0;
    const float* absorbed_top = nullptr;  // [element, band]
    const float* absorbed_bottom = nullptr;
    const float* absorbed_direct = nullptr;
    const float* wavelengths = nullptr;  // nm
    const float* sunlit_fraction = nullptr;
    const std::int32_t* material_ids = nullptr;
    const std::uint8_t* material_active = nullptr;
    const float* absorption_driver_fraction = nullptr;  // [material, band]
    const float* selected_absorbed_top = nullptr;
    const float* selected_absorbed_bottom = nullptr;
    const float* selected_absorbed_direct = nullptr;
    const std::uint8_t* absorption_partition_valid = nullptr;
};

static_assert(sizeof(DeviceAbsorbedParRequest) == 104 && alignof(DeviceAbsorbedParRequest) == 8);
static_assert(offsetof(DeviceAbsorbedParRequest, absorbed_top) == 8 &&
              offsetof(DeviceAbsorbedParRequest, wavelengths) == 32 &&
              offsetof(DeviceAbsorbedParRequest, material_ids) == 48 &&
              offsetof(DeviceAbsorbedParRequest, absorption_driver_fraction) == 64 &&
              offsetof(DeviceAbsorbedParRequest, selected_absorbed_top) == 72 &&
              offsetof(DeviceAbsorbedParRequest, absorption_partition_valid) == 96);

// The static-photosynthesis record: the absorbed-PAR fields with the
// fluorescence and formulation flags, the sunlit and shaded temperatures
// (named as the host request's), the material parameters and the
// environment.
struct DevicePhotosynthesisProcessRequest {
    std::int32_t n_elements = 0;
    std::int32_t n_bands = 0;
    const float* absorbed_top = nullptr;
    const float* absorbed_bottom = nullptr;
    const float* absorbed_direct = nullptr;
    const float* wavelengths = nullptr;
    const float* sunlit_fraction = nullptr;
    const std::int32_t* material_ids = nullptr;
    const std::uint8_t* material_active = nullptr;
    const std::uint8_t* material_fluorescent = nullptr;
    const std::uint8_t* formulation = nullptr;
    const float* absorption_driver_fraction = nullptr;
    const float* selected_absorbed_top = nullptr;
    const float* selected_absorbed_bottom = nullptr;
    const float* selected_absorbed_direct = nullptr;
    const std::uint8_t* absorption_partition_valid = nullptr;
    const float* element_temperature = nullptr;  // sunlit part, K
    const float* element_temperature_shaded = nullptr;
    const float* vcmax25 = nullptr;  // per material, as are the five below
    const float* jmax25 = nullptr;
    const float* rd25 = nullptr;
    const float* ball_berry_slope = nullptr;
    const float* ball_berry_intercept = nullptr;
    const float* quantum_yield = nullptr;
    float co2 = 0.0f;
    float relative_humidity = 0.0f;
    float pressure = 0.0f;
    float oxygen = 0.0f;
    float vapor_pressure = 0.0f;
    std::int32_t max_iterations = 0;
    float tolerance = 0.0f;
};

static_assert(sizeof(DevicePhotosynthesisProcessRequest) == 216 && alignof(DevicePhotosynthesisProcessRequest) == 8);
static_assert(offsetof(DevicePhotosynthesisProcessRequest, material_fluorescent) == 64 &&
              offsetof(DevicePhotosynthesisProcessRequest, formulation) == 72 &&
              offsetof(DevicePhotosynthesisProcessRequest, absorption_driver_fraction) == 80 &&
              offsetof(DevicePhotosynthesisProcessRequest, absorption_partition_valid) == 112 &&
              offsetof(DevicePhotosynthesisProcessRequest, element_temperature) == 120 &&
              offsetof(DevicePhotosynthesisProcessRequest, vcmax25) == 136 &&
              offsetof(DevicePhotosynthesisProcessRequest, quantum_yield) == 176);
static_assert(offsetof(DevicePhotosynthesisProcessRequest, co2) == 184 &&
              offsetof(DevicePhotosynthesisProcessRequest, vapor_pressure) == 200 &&
              offsetof(DevicePhotosynthesisProcessRequest, max_iterations) == 204 &&
              offsetof(DevicePhotosynthesisProcessRequest, tolerance) == 208);

void launch_extract_absorbed_par(const DeviceAbsorbedParRequest& request,
                                 physiology::AbsorbedParElementOutputs* outputs);
void launch_photosynthesis_process_static(const DevicePhotosynthesisProcessRequest& request,
                                          physiology::PhotosynthesisElementOutputs* outputs);

}  // namespace orvik::optix
