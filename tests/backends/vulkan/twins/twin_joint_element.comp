#version 460
#extension GL_GOOGLE_include_directive : require
#include "harness.glsl"
#include "leaf_twin_records.h"
#include "lib/joint_element.glsl"

TWIN_TABLES(JointElementTwinCase, JointElementTwinResult)

void main() {
    int i = twin_case_index();
    if (i < 0) return;
    JointElementTwinCase c = cases[i];
    LeafTwinCase l = c.leaf;
    JointElementSideInput in_ = JointElementSideInput(
        LeafPhotosynthesisInput(l.apar, l.temperature, l.co2, l.relative_humidity, l.vcmax25, l.jmax25, l.rd25,
                                l.ball_berry_slope, l.ball_berry_intercept, l.quantum_yield, l.max_iterations,
                                l.tolerance, l.formulation, l.pressure, l.oxygen, l.vapor_pressure),
        LeafEnergyExchangeInput(l.absorbed_shortwave, l.absorbed_longwave, l.air_temperature, l.air_vapor_pressure,
                                l.air_pressure, l.wind, l.emissivity, l.sidedness, l.leaf_width, l.stomata_sides,
                                l.aerodynamic_resistance),
        c.sensible_derivative, c.latent_coefficient, c.ground_heat, c.ground_heat_fraction, c.damping, c.farquhar);
    float an = c.previous_an;
    float gs = c.previous_gs;
    JointElementSideResult s = solve_joint_element_side(in_, c.temperature, c.absorbed_shortwave, c.apar,
                                                        c.absorbed_longwave, an, gs, c.update != 0u);
    results[i] = JointElementTwinResult(s.temperature, s.an, s.gs, s.phi_f, s.absorbed_shortwave, s.emitted_longwave,
                                        s.net_radiation, s.sensible_heat, s.latent_heat, s.temperature_change,
                                        s.energy_residual, s.physiology_change, s.converged, an, gs);
}
