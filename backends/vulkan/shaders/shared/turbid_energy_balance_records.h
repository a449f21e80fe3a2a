// The push block, bindings and owner record of
// turbid_energy_balance_assemble.spv, the four passes around the longwave
// leaf transport of the resident Turbid energy balance:
//   pass 1 (owners, before each transport): each owner's mean leaf emission
//          into its transport instance's longwave radiance;
//   pass 2 (samples, after it): the absorbed longwave, the Newton solve of
//          both leaves from the current temperatures, and the state planes at
//          those temperatures;
//   pass 0 (samples): the planes carried over from the source state;
//   pass 3 (samples): the damped update of the temperatures, the iteration's
//          largest change (atomic maximum over its bits) and the flag, cleared
//          by any sample that is not converged.
// Read by C++ and GLSL alike (core/device/shared_record.h). 128 invocations
// per workgroup; the linear workgroup is id.y * num_workgroups.x + id.x.
#ifndef ORVIK_SHADERS_SHARED_TURBID_ENERGY_BALANCE_RECORDS_H
#define ORVIK_SHADERS_SHARED_TURBID_ENERGY_BALANCE_RECORDS_H

#include "core/device/shared_record.h"

#ifdef __cplusplus
namespace orvik::vulkan {
using glsl::uint;
#endif

#define TURBID_ENERGY_BALANCE_GROUP 128
#define TURBID_ENERGY_BALANCE_BINDING_COUNT 15
#define TURBID_ENERGY_BALANCE_PASS_CARRY 0u
#define TURBID_ENERGY_BALANCE_PASS_EMISSION 1u
#define TURBID_ENERGY_BALANCE_PASS_SOLVE 2u
#define TURBID_ENERGY_BALANCE_PASS_TEST 3u

#define TURBID_ENERGY_BALANCE_BINDING_SOURCE 0
#define TURBID_ENERGY_BALANCE_BINDING_OWNER_OFFSETS 1
#define TURBID_ENERGY_BALANCE_BINDING_OWNERS 2
#define TURBID_ENERGY_BALANCE_BINDING_SOLVED_SUNLIT 3
#define TURBID_ENERGY_BALANCE_BINDING_LW_TOP 4
#define TURBID_ENERGY_BALANCE_BINDING_LW_BOTTOM 5
#define TURBID_ENERGY_BALANCE_BINDING_CARRIED 6
#define TURBID_ENERGY_BALANCE_BINDING_SUNLIT 7
#define TURBID_ENERGY_BALANCE_BINDING_SHADED 8
#define TURBID_ENERGY_BALANCE_BINDING_INSTANCE_RADIANCE 9
#define TURBID_ENERGY_BALANCE_BINDING_STATE 10
#define TURBID_ENERGY_BALANCE_BINDING_CONVERGENCE 11
#define TURBID_ENERGY_BALANCE_BINDING_SOLVED_SHADED 12
#define TURBID_ENERGY_BALANCE_BINDING_MEASURE 13
#define TURBID_ENERGY_BALANCE_BINDING_FLAG 14

// The transport index of an owner that names no medium or no instance.
#define TURBID_ENERGY_BALANCE_NO_INDEX 0xFFFFFFFFu

struct TurbidEnergyBalancePushConstants {
    uint n_samples;
    uint n_owners;
    uint pass;
    float air_temperature;
    float vapor_pressure;
    int newton_max_iterations;
    float newton_tolerance;
    float damping;
    float convergence_tolerance;
};

// One request owner: its transport indices and the eight parameters of
// TurbidEnergyBalanceOwnerParameters in the request's order.
struct TurbidEnergyBalanceOwnerRecord {
    uint transport_medium;
    uint transport_instance;
    uint is_active;  // 1 or 0
    float emissivity;
    float sidedness;
    float leaf_width;
    float stomata_sides;
    float sensible_derivative;
    float latent_coefficient;
    float ground_heat;
    float ground_heat_fraction;
};

#ifdef __cplusplus
static_assert(sizeof(TurbidEnergyBalancePushConstants) == 36 && sizeof(TurbidEnergyBalanceOwnerRecord) == 44);
}  // namespace orvik::vulkan
#endif

#endif
