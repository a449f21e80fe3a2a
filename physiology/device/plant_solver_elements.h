// One element of the leaf physiology solver and of the fixed-energy solve,
// read from a request-shaped record: the host request's spans on the CPU,
// the kernel records' device pointers on CUDA. Nothing throws.
#pragma once

#include <stdint.h>

#include "core/device/host_device.h"
#include "physiology/device/leaf_energy_balance.h"
#include "physiology/device/leaf_photosynthesis.h"
#include "physiology/device/leaf_physiology.h"
#include "physiology/leaf_inputs.h"

namespace orvik::physiology {

struct PhysiologyElementOutputs {
    float an = 0.0f;
    float gs = 0.0f;
    float ci = 0.0f;
    float phi_f = 0.0f;
    uint8_t converged = 0;
    // With the energy balance only.
    float temperature = 0.0f;
    float net_radiation = 0.0f;
    float sensible_heat = 0.0f;
    float latent_heat = 0.0f;
};

// Element e of a physiology request: Farquhar photosynthesis on the APAR
// summed over the bands, and with dynamic_energy_balance the leaf energy
// balance solved (solve_leaf_temperature) or evaluated at the given
// temperature.
template <class Request>
ORVIK_HD PhysiologyElementOutputs solve_physiology_element(const Request& q, int64_t e) {
    LeafPhotosynthesisInput leaf = farquhar_parameters(q, e);
    leaf.max_iterations = q.max_iterations;
    leaf.tolerance = q.tolerance;
    const int64_t bands = q.n_bands;
    for (int64_t b = 0; b < bands; ++b) leaf.apar += q.apar[e * bands + b];
    leaf.temperature = q.temperature[e];
    leaf.co2 = q.co2[e];
    leaf.relative_humidity = q.relative_humidity[e];
    // Farquhar, which reads neither pressure, oxygen nor vapour pressure.
    leaf.formulation = 1;
    leaf.pressure = 101325.0f;
    leaf.oxygen = 209.0f;
    leaf.vapor_pressure = 0.0f;
    PhysiologyElementOutputs out;
    if (q.dynamic_energy_balance == 0) {
        const LeafPhotosynthesisResult p = farquhar_photosynthesis(leaf);
        out.an = p.an;
        out.gs = p.gs;
        out.ci = p.ci;
        out.phi_f = p.phi_f;
        out.converged = p.converged;
        return out;
    }
    LeafEnergyExchangeInput x;
    x.absorbed_shortwave = q.absorbed_shortwave[e];
    x.absorbed_longwave = q.absorbed_longwave[e];
    x.air_temperature = q.air_temperature[e];
    x.vapor_pressure = q.vapor_pressure[e];
    x.pressure = q.pressure[e];
    x.wind = q.wind[e];
    x.emissivity = q.emissivity[e];
    x.sidedness = q.sidedness[e];
    x.leaf_width = q.leaf_width[e];
    x.stomata_sides = q.stomata_sides[e];
    x.aerodynamic_resistance = 0.0f;
    const LeafPhysiologyResult r =
        q.solve_leaf_temperature != 0 ? solve_coupled_leaf_physiology(leaf, x) : evaluate_leaf_physiology(leaf, x);
    out.an = r.photosynthesis.an;
    out.gs = r.photosynthesis.gs;
    out.ci = r.photosynthesis.ci;
    out.phi_f = r.photosynthesis.phi_f;
    out.converged = r.photosynthesis.converged;
    out.temperature = r.temperature;
    out.net_radiation = r.net_radiation;
    out.sensible_heat = r.sensible_heat;
    out.latent_heat = r.latent_heat;
    return out;
}

// Element i of a fixed-energy solve at `temperature` under the absorbed
// radiation: Newton on the balance for at most `max_iterations` steps, the
// terms at the given temperature when that is 0. An inactive element keeps
// its temperature with zero terms, not converged.
template <class Request>
ORVIK_HD LeafEnergyBalanceResult solve_fixed_energy_element(const Request& q, int64_t i, float temperature,
                                                            float absorbed_shortwave, float absorbed_longwave,
                                                            int32_t max_iterations) {
    if (q.active[i] == 0) {
        LeafEnergyBalanceResult idle;
        idle.temperature = temperature;
        return idle;
    }
    LeafEnergyBalanceInput in = energy_balance_input(q, i, temperature, absorbed_shortwave, absorbed_longwave);
    in.max_iterations = max_iterations;
    in.tolerance = q.newton_tolerance;
    in.ground_heat_fraction = 0.0f;
    return solve_leaf_energy_balance(in);
}

}  // namespace orvik::physiology
