#version 460
#extension GL_GOOGLE_include_directive : require
#include "harness.glsl"
#include "leaf_twin_records.h"
#include "lib/leaf_physiology.glsl"

TWIN_TABLES(LeafTwinCase, LeafTwinResult)

void main() {
    int i = twin_case_index();
    if (i < 0) return;
    LeafTwinCase c = cases[i];
    LeafPhotosynthesisInput leaf = LeafPhotosynthesisInput(
        c.apar, c.temperature, c.co2, c.relative_humidity, c.vcmax25, c.jmax25, c.rd25, c.ball_berry_slope,
        c.ball_berry_intercept, c.quantum_yield, c.max_iterations, c.tolerance, c.formulation, c.pressure, c.oxygen,
        c.vapor_pressure);
    LeafEnergyExchangeInput x = LeafEnergyExchangeInput(
        c.absorbed_shortwave, c.absorbed_longwave, c.air_temperature, c.air_vapor_pressure, c.air_pressure, c.wind,
        c.emissivity, c.sidedness, c.leaf_width, c.stomata_sides, c.aerodynamic_resistance);
    LeafPhysiologyResult r;
    if (c.function == kLeafTwinPhotosynthesis) {
        r = LeafPhysiologyResult(leaf_photosynthesis(leaf), 0.0, 0.0, 0.0, 0.0);
    } else if (c.function == kLeafTwinEvaluate) {
        r = evaluate_leaf_physiology(leaf, x);
    } else {
        r = solve_coupled_leaf_physiology(leaf, x);
    }
    LeafPhotosynthesisResult p = r.photosynthesis;
    LeafConductances g = leaf_conductances(x, c.temperature, p.gs);
    results[i] = LeafTwinResult(p.an, p.gs, p.ci, p.phi_f, p.converged, p.gross_assimilation, p.carboxylation_rate,
                                p.electron_limited_rate, p.export_limited_rate, p.vcmax, p.rd,
                                p.potential_electron_transport, p.actual_electron_transport, p.photochemical_yield,
                                p.kn, p.npq, p.qe, p.qq, p.fo, p.fm, p.fo0, p.fm0, p.kn_share, p.fluorescence,
                                p.ci_residual, p.iterations, r.temperature, r.net_radiation, r.sensible_heat,
                                r.latent_heat, g.sensible, g.latent);
}
