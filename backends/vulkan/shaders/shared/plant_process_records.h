// The push blocks and bindings of the plant process programs: physiology.spv
// (the leaf physiology solve per element), energy_balance_process.spv (the
// fixed-energy solve per element) and photosynthesis_process.spv (static
// photosynthesis and absorbed PAR per element). Read by C++ and GLSL
// alike (core/device/shared_record.h).
//
// Both programs run workgroups of PLANT_PROCESS_GROUP invocations, one per
// element, and stride by the whole dispatch, so a range wider than the
// device's workgroup limit along x is still covered.
#ifndef ORVIK_SHADERS_SHARED_PLANT_PROCESS_RECORDS_H
#define ORVIK_SHADERS_SHARED_PLANT_PROCESS_RECORDS_H

#include "core/device/shared_record.h"

#ifdef __cplusplus
namespace orvik::vulkan {
using glsl::uint;
#endif

#define PLANT_PROCESS_GROUP 128

// physiology.spv: binding k is the workspace's buffer k. Inputs, then the
// photosynthesis outputs, then the energy-balance inputs and outputs.
#define PHYSIOLOGY_BINDING_COUNT 29
#define PHYSIOLOGY_BINDING_APAR 0  // [element, band]
#define PHYSIOLOGY_BINDING_TEMPERATURE 1
#define PHYSIOLOGY_BINDING_CO2 2
#define PHYSIOLOGY_BINDING_RELATIVE_HUMIDITY 3
#define PHYSIOLOGY_BINDING_VCMAX25 4
#define PHYSIOLOGY_BINDING_JMAX25 5
#define PHYSIOLOGY_BINDING_RD25 6
#define PHYSIOLOGY_BINDING_BALL_BERRY_SLOPE 7
#define PHYSIOLOGY_BINDING_BALL_BERRY_INTERCEPT 8
#define PHYSIOLOGY_BINDING_QUANTUM_YIELD 9
#define PHYSIOLOGY_BINDING_AN 10
#define PHYSIOLOGY_BINDING_GS 11
#define PHYSIOLOGY_BINDING_CI 12
#define PHYSIOLOGY_BINDING_PHI_F 13
#define PHYSIOLOGY_BINDING_CONVERGED 14  // uint
#define PHYSIOLOGY_BINDING_ABSORBED_SHORTWAVE 15
#define PHYSIOLOGY_BINDING_ABSORBED_LONGWAVE 16
#define PHYSIOLOGY_BINDING_AIR_TEMPERATURE 17
#define PHYSIOLOGY_BINDING_VAPOR_PRESSURE 18
#define PHYSIOLOGY_BINDING_PRESSURE 19
#define PHYSIOLOGY_BINDING_WIND 20
#define PHYSIOLOGY_BINDING_EMISSIVITY 21
#define PHYSIOLOGY_BINDING_SIDEDNESS 22
#define PHYSIOLOGY_BINDING_LEAF_WIDTH 23
#define PHYSIOLOGY_BINDING_STOMATA_SIDES 24
#define PHYSIOLOGY_BINDING_LEAF_TEMPERATURE 25
#define PHYSIOLOGY_BINDING_NET_RADIATION 26
#define PHYSIOLOGY_BINDING_SENSIBLE_HEAT 27
#define PHYSIOLOGY_BINDING_LATENT_HEAT 28

struct PhysiologyPushConstants {
    int n_elements;
    int n_bands;
    int max_iterations;
    float tolerance;
    uint energy_balance;  // 1: the leaf energy balance is coupled in
    uint solve_leaf_temperature;  // with energy_balance: 1 solves the temperature, 0 evaluates at the given one
};

// energy_balance_process.spv: one value per element in every binding.
#define ENERGY_BALANCE_PROCESS_BINDING_COUNT 15
#define ENERGY_BALANCE_PROCESS_BINDING_ACTIVE 0  // uint
#define ENERGY_BALANCE_PROCESS_BINDING_TEMPERATURE 1
#define ENERGY_BALANCE_PROCESS_BINDING_ABSORBED_SHORTWAVE 2
#define ENERGY_BALANCE_PROCESS_BINDING_ABSORBED_LONGWAVE 3
#define ENERGY_BALANCE_PROCESS_BINDING_EMISSIVITY 4
#define ENERGY_BALANCE_PROCESS_BINDING_SIDEDNESS 5
#define ENERGY_BALANCE_PROCESS_BINDING_SENSIBLE_DERIVATIVE 6
#define ENERGY_BALANCE_PROCESS_BINDING_LATENT_COEFFICIENT 7
#define ENERGY_BALANCE_PROCESS_BINDING_GROUND_HEAT 8
#define ENERGY_BALANCE_PROCESS_BINDING_OUT_TEMPERATURE 9
#define ENERGY_BALANCE_PROCESS_BINDING_OUT_NET_RADIATION 10
#define ENERGY_BALANCE_PROCESS_BINDING_OUT_SENSIBLE_HEAT 11
#define ENERGY_BALANCE_PROCESS_BINDING_OUT_LATENT_HEAT 12
#define ENERGY_BALANCE_PROCESS_BINDING_OUT_EMITTED_LONGWAVE 13
#define ENERGY_BALANCE_PROCESS_BINDING_OUT_CONVERGED 14  // uint

struct EnergyBalanceProcessPushConstants {
    int n_elements;
    int newton_max_iterations;  // 0: the terms at the given temperatures, nothing solved
    float newton_tolerance;
    float air_temperature;
    float vapor_pressure;
};

// photosynthesis_process.spv. E elements, B bands, M materials; uint flags
// and codes are one word each.
#define PHOTOSYNTHESIS_BINDING_COUNT 40
#define PHOTOSYNTHESIS_BINDING_ABSORBED_TOP 0  // E x B
#define PHOTOSYNTHESIS_BINDING_ABSORBED_BOTTOM 1  // E x B
#define PHOTOSYNTHESIS_BINDING_ABSORBED_DIRECT 2  // E x B
#define PHOTOSYNTHESIS_BINDING_WAVELENGTHS 3  // B
#define PHOTOSYNTHESIS_BINDING_SUNLIT_FRACTION 4  // E
#define PHOTOSYNTHESIS_BINDING_MATERIAL_IDS 5  // E, int
#define PHOTOSYNTHESIS_BINDING_MATERIAL_ACTIVE 6  // M
#define PHOTOSYNTHESIS_BINDING_MATERIAL_FLUORESCENT 7  // M
#define PHOTOSYNTHESIS_BINDING_TEMPERATURE_SUNLIT 8  // E
#define PHOTOSYNTHESIS_BINDING_VCMAX25 9  // M, to 14
#define PHOTOSYNTHESIS_BINDING_JMAX25 10
#define PHOTOSYNTHESIS_BINDING_RD25 11
#define PHOTOSYNTHESIS_BINDING_BALL_BERRY_SLOPE 12
#define PHOTOSYNTHESIS_BINDING_BALL_BERRY_INTERCEPT 13
#define PHOTOSYNTHESIS_BINDING_QUANTUM_YIELD 14
#define PHOTOSYNTHESIS_BINDING_OUT_TEMPERATURE 15  // E each, to 28
#define PHOTOSYNTHESIS_BINDING_OUT_AN 16
#define PHOTOSYNTHESIS_BINDING_OUT_GS 17
#define PHOTOSYNTHESIS_BINDING_OUT_PHI_F 18
#define PHOTOSYNTHESIS_BINDING_OUT_APAR 19
#define PHOTOSYNTHESIS_BINDING_OUT_ACTIVE 20  // uint
#define PHOTOSYNTHESIS_BINDING_OUT_CONVERGED 21  // uint
#define PHOTOSYNTHESIS_BINDING_OUT_TEMPERATURE_SUNLIT 22
#define PHOTOSYNTHESIS_BINDING_OUT_TEMPERATURE_SHADED 23
#define PHOTOSYNTHESIS_BINDING_OUT_SUNLIT_FRACTION 24
#define PHOTOSYNTHESIS_BINDING_OUT_APAR_SUNLIT 25
#define PHOTOSYNTHESIS_BINDING_OUT_APAR_SHADED 26
#define PHOTOSYNTHESIS_BINDING_OUT_AN_SUNLIT 27
#define PHOTOSYNTHESIS_BINDING_OUT_AN_SHADED 28
#define PHOTOSYNTHESIS_BINDING_TEMPERATURE_SHADED 29  // E
#define PHOTOSYNTHESIS_BINDING_DRIVER_FRACTION 30  // M x B
#define PHOTOSYNTHESIS_BINDING_OUT_APAR_TOTAL 31  // E each, to 33
#define PHOTOSYNTHESIS_BINDING_OUT_APAR_TOTAL_SUNLIT 32
#define PHOTOSYNTHESIS_BINDING_OUT_APAR_TOTAL_SHADED 33
#define PHOTOSYNTHESIS_BINDING_FORMULATION 34  // M
#define PHOTOSYNTHESIS_BINDING_OUT_FORMULATION 35  // E, preset to 255 (no formulation)
#define PHOTOSYNTHESIS_BINDING_SELECTED_TOP 36  // E x B each, to 38
#define PHOTOSYNTHESIS_BINDING_SELECTED_BOTTOM 37
#define PHOTOSYNTHESIS_BINDING_SELECTED_DIRECT 38
#define PHOTOSYNTHESIS_BINDING_PARTITION_VALID 39  // E

struct PhotosynthesisPushConstants {
    int n_elements;
    int n_bands;
    int max_iterations;
    float tolerance;
    float co2;
    float relative_humidity;
    uint absorbed_par_only;  // 1: the six absorbed-PAR outputs only
    float pressure;
    float oxygen;
    float vapor_pressure;
};

#ifdef __cplusplus
static_assert(sizeof(PhysiologyPushConstants) == 24 && sizeof(EnergyBalanceProcessPushConstants) == 20 &&
              sizeof(PhotosynthesisPushConstants) == 40);
}  // namespace orvik::vulkan
#endif

#endif
