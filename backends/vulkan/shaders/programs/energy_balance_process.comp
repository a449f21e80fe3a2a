// The fixed-energy solve per element, the work of the CPU closure's
// fixed-energy hook: an active element solves its leaf energy balance from
// the given temperature (up to newton_max_iterations Newton steps) or, with
// none, evaluates the terms there; an inactive one keeps its temperature
// with zero terms, not converged.
#version 460
#extension GL_GOOGLE_include_directive : require

#include "lib/leaf_energy_balance.glsl"
#include "shared/plant_process_records.h"

layout(local_size_x = PLANT_PROCESS_GROUP) in;

#define ELEMENT_VALUES(type, binding_index, name) \
    layout(std430, binding = binding_index) buffer name##_values { type name[]; };

ELEMENT_VALUES(uint, ENERGY_BALANCE_PROCESS_BINDING_ACTIVE, active_flag)
ELEMENT_VALUES(float, ENERGY_BALANCE_PROCESS_BINDING_TEMPERATURE, temperature)
ELEMENT_VALUES(float, ENERGY_BALANCE_PROCESS_BINDING_ABSORBED_SHORTWAVE, absorbed_shortwave)
ELEMENT_VALUES(float, ENERGY_BALANCE_PROCESS_BINDING_ABSORBED_LONGWAVE, absorbed_longwave)
ELEMENT_VALUES(float, ENERGY_BALANCE_PROCESS_BINDING_EMISSIVITY, emissivity)
ELEMENT_VALUES(float, ENERGY_BALANCE_PROCESS_BINDING_SIDEDNESS, sidedness)
ELEMENT_VALUES(float, ENERGY_BALANCE_PROCESS_BINDING_SENSIBLE_DERIVATIVE, sensible_derivative)
ELEMENT_VALUES(float, ENERGY_BALANCE_PROCESS_BINDING_LATENT_COEFFICIENT, latent_coefficient)
ELEMENT_VALUES(float, ENERGY_BALANCE_PROCESS_BINDING_GROUND_HEAT, ground_heat)
ELEMENT_VALUES(float, ENERGY_BALANCE_PROCESS_BINDING_OUT_TEMPERATURE, out_temperature)
ELEMENT_VALUES(float, ENERGY_BALANCE_PROCESS_BINDING_OUT_NET_RADIATION, out_net_radiation)
ELEMENT_VALUES(float, ENERGY_BALANCE_PROCESS_BINDING_OUT_SENSIBLE_HEAT, out_sensible_heat)
ELEMENT_VALUES(float, ENERGY_BALANCE_PROCESS_BINDING_OUT_LATENT_HEAT, out_latent_heat)
ELEMENT_VALUES(float, ENERGY_BALANCE_PROCESS_BINDING_OUT_EMITTED_LONGWAVE, out_emitted_longwave)
ELEMENT_VALUES(uint, ENERGY_BALANCE_PROCESS_BINDING_OUT_CONVERGED, out_converged)

layout(push_constant) uniform Push { EnergyBalanceProcessPushConstants pc; };

void main() {
    uint stride = gl_NumWorkGroups.x * PLANT_PROCESS_GROUP;
    for (uint e = gl_GlobalInvocationID.x; e < uint(pc.n_elements); e += stride) {
        int i = int(e);
        if (active_flag[i] == 0u) {
            out_temperature[i] = temperature[i];
            out_net_radiation[i] = 0.0;
            out_sensible_heat[i] = 0.0;
            out_latent_heat[i] = 0.0;
            out_emitted_longwave[i] = 0.0;
            out_converged[i] = 0u;
            continue;
        }
        LeafEnergyBalanceInput in_ = LeafEnergyBalanceInput(
            temperature[i], absorbed_shortwave[i], absorbed_longwave[i], pc.air_temperature, pc.vapor_pressure,
            emissivity[i], sidedness[i], sensible_derivative[i], latent_coefficient[i], ground_heat[i],
            pc.newton_max_iterations, pc.newton_tolerance, 0.0);
        LeafEnergyBalanceResult r = solve_leaf_energy_balance(in_);
        out_temperature[i] = r.temperature;
        out_net_radiation[i] = r.net_radiation;
        out_sensible_heat[i] = r.sensible_heat;
        out_latent_heat[i] = r.latent_heat;
        out_emitted_longwave[i] = r.emitted_longwave;
        out_converged[i] = r.converged;
    }
}
