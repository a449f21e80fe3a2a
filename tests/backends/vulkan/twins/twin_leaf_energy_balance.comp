#version 460
#extension GL_GOOGLE_include_directive : require
#include "harness.glsl"
#include "leaf_energy_balance_twin_records.h"
#include "lib/leaf_energy_balance.glsl"

TWIN_TABLES(LeafEnergyBalanceTwinCase, LeafEnergyBalanceTwinResult)

LeafEnergyBalanceTwinTerms widened(LeafEnergyBalanceResult r) {
    return LeafEnergyBalanceTwinTerms(r.temperature, r.net_radiation, r.sensible_heat, r.latent_heat,
                                      r.emitted_longwave, r.converged, r.ground_heat);
}

void main() {
    int i = twin_case_index();
    if (i < 0) return;
    LeafEnergyBalanceTwinCase c = cases[i];
    LeafEnergyBalanceInput in_ = LeafEnergyBalanceInput(
        c.temperature, c.absorbed_shortwave, c.absorbed_longwave, c.air_temperature, c.vapor_pressure, c.emissivity,
        c.sidedness, c.sensible_coefficient, c.latent_coefficient, c.ground_heat, c.max_iterations, c.tolerance,
        c.ground_heat_fraction);
    results[i].solved = widened(solve_leaf_energy_balance(in_));
    results[i].terms = widened(leaf_energy_balance_terms(in_, c.terms_at, 1u));
}
