// Leaf physiology per element, the work of the CPU physiology solver: the
// Farquhar photosynthesis at the element's temperature or, in the
// energy-balance mode, coupled to the leaf energy balance (solved for the
// leaf temperature, or evaluated at the given one).
#version 460
#extension GL_GOOGLE_include_directive : require

#include "lib/leaf_physiology.glsl"
#include "shared/plant_process_records.h"

layout(local_size_x = PLANT_PROCESS_GROUP) in;

#define ELEMENT_VALUES(type, binding_index, name) \
    layout(std430, binding = binding_index) buffer name##_values { type name[]; };

ELEMENT_VALUES(float, PHYSIOLOGY_BINDING_APAR, apar)
ELEMENT_VALUES(float, PHYSIOLOGY_BINDING_TEMPERATURE, temperature)
ELEMENT_VALUES(float, PHYSIOLOGY_BINDING_CO2, co2)
ELEMENT_VALUES(float, PHYSIOLOGY_BINDING_RELATIVE_HUMIDITY, relative_humidity)
ELEMENT_VALUES(float, PHYSIOLOGY_BINDING_VCMAX25, vcmax25)
ELEMENT_VALUES(float, PHYSIOLOGY_BINDING_JMAX25, jmax25)
ELEMENT_VALUES(float, PHYSIOLOGY_BINDING_RD25, rd25)
ELEMENT_VALUES(float, PHYSIOLOGY_BINDING_BALL_BERRY_SLOPE, ball_berry_slope)
ELEMENT_VALUES(float, PHYSIOLOGY_BINDING_BALL_BERRY_INTERCEPT, ball_berry_intercept)
ELEMENT_VALUES(float, PHYSIOLOGY_BINDING_QUANTUM_YIELD, quantum_yield)
ELEMENT_VALUES(float, PHYSIOLOGY_BINDING_AN, out_an)
ELEMENT_VALUES(float, PHYSIOLOGY_BINDING_GS, out_gs)
ELEMENT_VALUES(float, PHYSIOLOGY_BINDING_CI, out_ci)
ELEMENT_VALUES(float, PHYSIOLOGY_BINDING_PHI_F, out_phi_f)
ELEMENT_VALUES(uint, PHYSIOLOGY_BINDING_CONVERGED, out_converged)
ELEMENT_VALUES(float, PHYSIOLOGY_BINDING_ABSORBED_SHORTWAVE, absorbed_shortwave)
ELEMENT_VALUES(float, PHYSIOLOGY_BINDING_ABSORBED_LONGWAVE, absorbed_longwave)
ELEMENT_VALUES(float, PHYSIOLOGY_BINDING_AIR_TEMPERATURE, air_temperature)
ELEMENT_VALUES(float, PHYSIOLOGY_BINDING_VAPOR_PRESSURE, vapor_pressure)
ELEMENT_VALUES(float, PHYSIOLOGY_BINDING_PRESSURE, pressure)
ELEMENT_VALUES(float, PHYSIOLOGY_BINDING_WIND, wind)
ELEMENT_VALUES(float, PHYSIOLOGY_BINDING_EMISSIVITY, emissivity)
ELEMENT_VALUES(float, PHYSIOLOGY_BINDING_SIDEDNESS, sidedness)
ELEMENT_VALUES(float, PHYSIOLOGY_BINDING_LEAF_WIDTH, leaf_width)
ELEMENT_VALUES(float, PHYSIOLOGY_BINDING_STOMATA_SIDES, stomata_sides)
ELEMENT_VALUES(float, PHYSIOLOGY_BINDING_LEAF_TEMPERATURE, out_temperature)
ELEMENT_VALUES(float, PHYSIOLOGY_BINDING_NET_RADIATION, out_net_radiation)
ELEMENT_VALUES(float, PHYSIOLOGY_BINDING_SENSIBLE_HEAT, out_sensible_heat)
ELEMENT_VALUES(float, PHYSIOLOGY_BINDING_LATENT_HEAT, out_latent_heat)

layout(push_constant) uniform Push { PhysiologyPushConstants pc; };

void write_photosynthesis(int i, LeafPhotosynthesisResult p) {
    out_an[i] = p.an;
    out_gs[i] = p.gs;
    out_ci[i] = p.ci;
    out_phi_f[i] = p.phi_f;
    out_converged[i] = p.converged;
}

void main() {
    uint stride = gl_NumWorkGroups.x * PLANT_PROCESS_GROUP;
    for (uint e = gl_GlobalInvocationID.x; e < uint(pc.n_elements); e += stride) {
        int i = int(e);
        // The bands in order, as the host adds them.
        precise float total = 0.0;
        for (int b = 0; b < pc.n_bands; ++b) total = total + apar[i * pc.n_bands + b];
        // Farquhar, which reads neither pressure, oxygen nor vapour pressure.
        LeafPhotosynthesisInput leaf = LeafPhotosynthesisInput(
            total, temperature[i], co2[i], relative_humidity[i], vcmax25[i], jmax25[i], rd25[i], ball_berry_slope[i],
            ball_berry_intercept[i], quantum_yield[i], pc.max_iterations, pc.tolerance, 1u, 101325.0, 209.0, 0.0);
        if (pc.energy_balance == 0u) {
            write_photosynthesis(i, farquhar_photosynthesis(leaf));
            continue;
        }
        LeafEnergyExchangeInput x = LeafEnergyExchangeInput(
            absorbed_shortwave[i], absorbed_longwave[i], air_temperature[i], vapor_pressure[i], pressure[i], wind[i],
            emissivity[i], sidedness[i], leaf_width[i], stomata_sides[i], 0.0);
        LeafPhysiologyResult r = pc.solve_leaf_temperature != 0u ? solve_coupled_leaf_physiology(leaf, x)
                                                                 : evaluate_leaf_physiology(leaf, x);
        write_photosynthesis(i, r.photosynthesis);
        out_temperature[i] = r.temperature;
        out_net_radiation[i] = r.net_radiation;
        out_sensible_heat[i] = r.sensible_heat;
        out_latent_heat[i] = r.latent_heat;
    }
}
