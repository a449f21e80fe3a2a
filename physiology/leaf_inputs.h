// Leaf solver inputs read from a per-element plant request: the plant
// processes, their closures and the joint solve name these fields alike, and
// so do the CUDA kernels' records (host and device).
#pragma once

#include "core/device/host_device.h"
#include "physiology/device/leaf_energy_balance.h"
#include "physiology/device/leaf_physiology.h"

#include <cstddef>

namespace orvik {

// The Farquhar parameters of entry k (an element or a material); the caller
// adds the environment and the solve controls.
template <class Request>
ORVIK_HD physiology::LeafPhotosynthesisInput farquhar_parameters(const Request& q, std::size_t k) {
    physiology::LeafPhotosynthesisInput leaf;
    leaf.vcmax25 = q.vcmax25[k];
    leaf.jmax25 = q.jmax25[k];
    leaf.rd25 = q.rd25[k];
    leaf.ball_berry_slope = q.ball_berry_slope[k];
    leaf.ball_berry_intercept = q.ball_berry_intercept[k];
    leaf.quantum_yield = q.quantum_yield[k];
    return leaf;
}

// Element i's energy balance at `temperature` under the absorbed radiation;
// the caller adds the solve controls and the ground-heat fraction.
template <class Request>
ORVIK_HD physiology::LeafEnergyBalanceInput energy_balance_input(const Request& q, std::size_t i, float temperature,
                                                                 float absorbed_shortwave, float absorbed_longwave) {
    physiology::LeafEnergyBalanceInput in;
    in.temperature = temperature;
    in.absorbed_shortwave = absorbed_shortwave;
    in.absorbed_longwave = absorbed_longwave;
    in.air_temperature = q.air_temperature;
    in.vapor_pressure = q.vapor_pressure;
    in.emissivity = q.emissivity[i];
    in.sidedness = q.sidedness[i];
    in.sensible_coefficient = q.sensible_derivative[i];
    in.latent_coefficient = q.latent_coefficient[i];
    in.ground_heat = q.ground_heat[i];
    return in;
}

}  // namespace orvik
