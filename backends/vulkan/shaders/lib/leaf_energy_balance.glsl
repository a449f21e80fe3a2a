// Leaf temperature from absorbed radiation, emitted longwave and sensible,
// latent and ground heat, by a windowed Newton iteration: the twin of
// physiology/device/leaf_energy_balance.h. A solve that runs out of
// iterations says so in its converged flag.
#ifndef ORVIK_LIB_LEAF_ENERGY_BALANCE_GLSL
#define ORVIK_LIB_LEAF_ENERGY_BALANCE_GLSL

#include "lib/constants.glsl"
#include "lib/leaf_constants.glsl"

struct LeafEnergyBalanceInput {
    float temperature;  // starting leaf temperature, K
    float absorbed_shortwave;  // W m-2; only the sum of the two is used
    float absorbed_longwave;
    float air_temperature;  // K
    float vapor_pressure;  // Pa
    float emissivity;
    float sidedness;  // emitting faces
    float sensible_coefficient;  // W m-2 K-1
    float latent_coefficient;  // W m-2 Pa-1
    float ground_heat;  // constant part of the ground heat flux, W m-2
    int max_iterations;
    float tolerance;  // K
    float ground_heat_fraction;  // share of the net radiation that goes into the ground
};

struct LeafEnergyBalanceResult {
    float temperature;
    float net_radiation;
    float sensible_heat;
    float latent_heat;
    float emitted_longwave;
    uint converged;
    float ground_heat;
};

// The terms of the balance at a given temperature.
LeafEnergyBalanceResult leaf_energy_balance_terms(LeafEnergyBalanceInput in_, float temperature, uint converged) {
    float t2 = temperature * temperature;
    LeafEnergyBalanceResult r;
    r.temperature = temperature;
    r.emitted_longwave = in_.sidedness * in_.emissivity * kStefanBoltzmann * t2 * t2;
    r.net_radiation = in_.absorbed_shortwave + in_.absorbed_longwave - r.emitted_longwave;
    r.sensible_heat = (temperature - in_.air_temperature) * in_.sensible_coefficient;
    r.latent_heat = (saturation_vapor_pressure(temperature) - in_.vapor_pressure) * in_.latent_coefficient;
    r.ground_heat = r.net_radiation * in_.ground_heat_fraction + in_.ground_heat;
    r.converged = converged;
    return r;
}

// Solves net radiation = sensible + latent + ground heat for the leaf
// temperature, in steps of at most 20 K inside [200, 350] K.
LeafEnergyBalanceResult solve_leaf_energy_balance(LeafEnergyBalanceInput in_) {
    float t = in_.temperature;
    if (in_.max_iterations <= 0) return leaf_energy_balance_terms(in_, t, 0u);
    float absorbed = in_.absorbed_shortwave + in_.absorbed_longwave;
    float radiating = in_.sidedness * in_.emissivity * kStefanBoltzmann;
    bool converged = false;
    for (int count = 0;;) {
        float t3 = t * t * t;
        float net_radiation = absorbed - radiating * t3 * t;
        float f = net_radiation - in_.sensible_coefficient * (t - in_.air_temperature) -
                  in_.latent_coefficient * (saturation_vapor_pressure(t) - in_.vapor_pressure) -
                  (in_.ground_heat_fraction * net_radiation + in_.ground_heat);
        float df = -(1.0 - in_.ground_heat_fraction) * 4.0 * radiating * t3 - in_.sensible_coefficient -
                   in_.latent_coefficient * saturation_vapor_pressure_slope(t);
        LeafTemperatureStep step = newton_temperature_step(t, f, df, 20.0, in_.tolerance);
        t = step.temperature;
        if (step.converged) {
            converged = true;
            break;
        }
        if (++count >= in_.max_iterations) break;
    }
    return leaf_energy_balance_terms(in_, t, converged ? 1u : 0u);
}

#endif
