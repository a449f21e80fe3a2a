// The leaves of the physiology tests, for host and device code alike.
#pragma once

#include "core/device/host_device.h"
#include "physiology/device/leaf_energy_balance.h"
#include "physiology/device/leaf_physiology.h"

#include <stdint.h>

namespace orvik::test {

// A sunlit leaf in warm, moist air, losing heat to the air and the ground.
ORVIK_HD inline physiology::LeafEnergyBalanceInput sunlit_leaf_balance() {
    physiology::LeafEnergyBalanceInput in;
    in.temperature = 290.0f;
    in.absorbed_shortwave = 600.0f;
    in.absorbed_longwave = 300.0f;
    in.air_temperature = 298.15f;
    in.vapor_pressure = 1500.0f;
    in.emissivity = 0.95f;
    in.sidedness = 2.0f;
    in.sensible_coefficient = 20.0f;
    in.latent_coefficient = 0.005f;
    in.ground_heat = 10.0f;
    in.max_iterations = 50;
    in.tolerance = 1e-3f;
    in.ground_heat_fraction = 0.2f;
    return in;
}

// A lit C3 leaf at 290 K, Scope (0, no electron-transport capacity) or
// Farquhar (1).
ORVIK_HD inline physiology::LeafPhotosynthesisInput lit_leaf(uint8_t formulation) {
    physiology::LeafPhotosynthesisInput in;
    in.apar = 800.0f;
    in.temperature = 290.0f;
    in.co2 = 400.0f;
    in.relative_humidity = 0.6f;
    in.vcmax25 = 60.0f;
    in.jmax25 = formulation == 0 ? 0.0f : 120.0f;
    in.rd25 = 1.0f;
    in.ball_berry_slope = 8.0f;
    in.ball_berry_intercept = 0.01f;
    in.quantum_yield = 0.01f;
    in.max_iterations = 50;
    in.tolerance = 1e-3f;
    in.formulation = formulation;
    in.pressure = 101325.0f;
    in.oxygen = 209.0f;
    in.vapor_pressure = 1500.0f;
    return in;
}

// A broad leaf in sunlight and a light wind; an aerodynamic resistance of 0
// or below asks for the computed one.
ORVIK_HD inline physiology::LeafEnergyExchangeInput sunlit_exchange(float aerodynamic_resistance) {
    physiology::LeafEnergyExchangeInput x;
    x.absorbed_shortwave = 500.0f;
    x.absorbed_longwave = 650.0f;
    x.air_temperature = 298.15f;
    x.vapor_pressure = 1500.0f;
    x.pressure = 101325.0f;
    x.wind = 1.5f;
    x.emissivity = 0.97f;
    x.sidedness = 2.0f;
    x.leaf_width = 0.05f;
    x.stomata_sides = 1.0f;
    x.aerodynamic_resistance = aerodynamic_resistance;
    return x;
}

}  // namespace orvik::test
