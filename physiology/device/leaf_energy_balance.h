// Leaf temperature from absorbed radiation, emitted longwave and sensible,
// latent and ground heat, by a windowed Newton iteration. Never throws: a
// solve that runs out of iterations says so in its converged flag.
#pragma once

#include <stdint.h>

#include "core/device/constants.h"
#include "core/device/host_device.h"
#include "physiology/device/leaf_constants.h"

namespace orvik::physiology {

struct LeafEnergyBalanceInput {
    float temperature = 0.0f;  // starting leaf temperature, K
    float absorbed_shortwave = 0.0f;  // W m-2; only the sum of the two is used
    float absorbed_longwave = 0.0f;
    float air_temperature = 0.0f;  // K
    float vapor_pressure = 0.0f;  // Pa
    float emissivity = 0.0f;
    float sidedness = 0.0f;  // emitting faces
    float sensible_coefficient = 0.0f;  // W m-2 K-1
    float latent_coefficient = 0.0f;  // W m-2 Pa-1
    float ground_heat = 0.0f;  // constant part of the ground heat flux, W m-2
    int32_t max_iterations = 0;
    float tolerance = 0.0f;  // K
    float ground_heat_fraction = 0.0f;  // share of the net radiation that goes into the ground
};

struct LeafEnergyBalanceResult {
    float temperature = 0.0f;
    float net_radiation = 0.0f;
    float sensible_heat = 0.0f;
    float latent_heat = 0.0f;
    float emitted_longwave = 0.0f;
    uint8_t converged = 0;
    float ground_heat = 0.0f;
};

// The input of one leaf of an owner whose record names emissivity,
// sidedness, sensible_derivative, latent_coefficient, ground_heat and
// ground_heat_fraction (a Turbid energy-balance owner), in the air and
// under the Newton limits given.
template <class Owner>
ORVIK_HD inline LeafEnergyBalanceInput owner_leaf_energy_balance_input(const Owner& o, float temperature,
                                                                       float shortwave, float longwave,
                                                                       float air_temperature, float vapor_pressure,
                                                                       int32_t max_iterations, float tolerance) {
    LeafEnergyBalanceInput in;
    in.temperature = temperature;
    in.absorbed_shortwave = shortwave;
    in.absorbed_longwave = longwave;
    in.air_temperature = air_temperature;
    in.vapor_pressure = vapor_pressure;
    in.emissivity = o.emissivity;
    in.sidedness = o.sidedness;
    in.sensible_coefficient = o.sensible_derivative;
    in.latent_coefficient = o.latent_coefficient;
    in.ground_heat = o.ground_heat;
    in.max_iterations = max_iterations;
    in.tolerance = tolerance;
    in.ground_heat_fraction = o.ground_heat_fraction;
    return in;
}

// The terms of the balance at a given temperature.
ORVIK_HD inline LeafEnergyBalanceResult leaf_energy_balance_terms(const LeafEnergyBalanceInput& in, float temperature,
                                                                  uint8_t converged) {
    const float t2 = temperature * temperature;
    LeafEnergyBalanceResult r;
    r.temperature = temperature;
    r.emitted_longwave = in.sidedness * in.emissivity * kStefanBoltzmann * t2 * t2;
    r.net_radiation = in.absorbed_shortwave + in.absorbed_longwave - r.emitted_longwave;
    r.sensible_heat = (temperature - in.air_temperature) * in.sensible_coefficient;
    r.latent_heat = (saturation_vapor_pressure(temperature) - in.vapor_pressure) * in.latent_coefficient;
    r.ground_heat = r.net_radiation * in.ground_heat_fraction + in.ground_heat;
    r.converged = converged;
    return r;
}

// Solves net radiation = sensible + latent + ground heat for the leaf
// temperature, in steps of at most 20 K inside [200, 350] K.
ORVIK_HD inline LeafEnergyBalanceResult solve_leaf_energy_balance(const LeafEnergyBalanceInput& in) {
    float t = in.temperature;
    if (in.max_iterations <= 0) return leaf_energy_balance_terms(in, t, 0);
    const float absorbed = in.absorbed_shortwave + in.absorbed_longwave;
    const float radiating = in.sidedness * in.emissivity * kStefanBoltzmann;
    bool converged = false;
    for (int32_t count = 0;;) {
        const float t3 = t * t * t;
        const float net_radiation = absorbed - radiating * t3 * t;
        const float f = net_radiation - in.sensible_coefficient * (t - in.air_temperature) -
                        in.latent_coefficient * (saturation_vapor_pressure(t) - in.vapor_pressure) -
                        (in.ground_heat_fraction * net_radiation + in.ground_heat);
        const float df = -(1.0f - in.ground_heat_fraction) * 4.0f * radiating * t3 - in.sensible_coefficient -
                         in.latent_coefficient * saturation_vapor_pressure_slope(t);
        const LeafTemperatureStep step = newton_temperature_step(t, f, df, 20.0f, in.tolerance);
        t = step.temperature;
        if (step.converged) {
            converged = true;
            break;
        }
        if (++count >= in.max_iterations) break;
    }
    return leaf_energy_balance_terms(in, t, converged ? 1 : 0);
}

}  // namespace orvik::physiology
