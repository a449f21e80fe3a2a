// One side (sunlit or shaded) of one joint thermo-physiology element: a
// Farquhar element solves or evaluates its coupled physiology, any other its
// leaf energy balance, and the update step damps the temperature it moves
// to. Every backend's joint solve calls this per side; nothing throws.
#pragma once

#include <math.h>
#include <stddef.h>
#include <stdint.h>

#include "core/device/host_device.h"
#include "physiology/device/leaf_energy_balance.h"
#include "physiology/device/leaf_physiology.h"
#include "physiology/leaf_inputs.h"

namespace orvik::physiology {

// Leaf solver controls of every side solve.
inline constexpr int32_t kJointLeafIterations = 20;
inline constexpr float kJointLeafTolerance = 0.01f;

// The element's parameters and the microclimate; the side's temperature,
// radiation and APAR come with each call. `leaf` carries the Farquhar row,
// the environment and the solve controls, `exchange` the geometry and the
// environment of the coupled solve.
struct JointElementSideInput {
    LeafPhotosynthesisInput leaf;
    LeafEnergyExchangeInput exchange;
    float sensible_derivative = 0.0f;  // W m-2 K-1
    float latent_coefficient = 0.0f;  // W m-2 Pa-1
    float ground_heat = 0.0f;  // W m-2
    float ground_heat_fraction = 0.0f;
    float damping = 0.0f;
    uint8_t farquhar = 0;
};

// One side of one element after a step.
struct JointElementSideResult {
    float temperature = 0.0f;  // after damping
    float an = 0.0f, gs = 0.0f, phi_f = 0.0f;
    float absorbed_shortwave = 0.0f;
    float emitted_longwave = 0.0f;
    float net_radiation = 0.0f;
    float sensible_heat = 0.0f;
    float latent_heat = 0.0f;
    float temperature_change = 0.0f;  // absolute
    float energy_residual = 0.0f;  // absolute
    float physiology_change = 0.0f;
    uint8_t converged = 0;
};

// Element i of a request or of its device view (both name the per-element
// arrays and the microclimate alike); `farquhar` for a Farquhar element.
template <class Request>
ORVIK_HD JointElementSideInput joint_element_side_input(const Request& q, std::size_t i, bool farquhar) {
    JointElementSideInput in;
    in.farquhar = farquhar ? 1 : 0;
    if (farquhar) in.leaf = farquhar_parameters(q, i);
    in.leaf.co2 = q.co2;
    in.leaf.relative_humidity = q.relative_humidity;
    in.leaf.max_iterations = kJointLeafIterations;
    in.leaf.tolerance = kJointLeafTolerance;
    in.leaf.formulation = q.formulation[i];
    in.leaf.pressure = q.pressure;
    in.leaf.oxygen = q.oxygen;
    in.leaf.vapor_pressure = q.vapor_pressure;
    in.exchange.air_temperature = q.air_temperature;
    in.exchange.vapor_pressure = q.vapor_pressure;
    in.exchange.pressure = q.pressure;
    in.exchange.wind = q.wind_speed;
    in.exchange.emissivity = q.emissivity[i];
    in.exchange.sidedness = q.sidedness[i];
    in.exchange.leaf_width = q.leaf_width[i];
    in.exchange.stomata_sides = q.stomata_sides[i];
    in.exchange.aerodynamic_resistance = q.aerodynamic_resistance[i];
    in.sensible_derivative = q.sensible_derivative[i];
    in.latent_coefficient = q.latent_coefficient[i];
    in.ground_heat = q.ground_heat[i];
    in.ground_heat_fraction = q.ground_heat_fraction[i];
    in.damping = q.damping;
    return in;
}

// f x sunlit + (1 - f) x shaded: an element's value from its two sides.
ORVIK_HD inline float joint_blend(float sunlit_fraction, float sunlit, float shaded) {
    return sunlit_fraction * sunlit + (1.0f - sunlit_fraction) * shaded;
}

// |a - b| / max(1e-6, |a|, |b|).
ORVIK_HD inline float relative_change(float a, float b) {
    return fabsf(a - b) / fmaxf(fmaxf(1e-6f, fabsf(a)), fabsf(b));
}

// The side at `temperature` (K) with absorbed shortwave and longwave (W m-2)
// and APAR; `previous_an` and `previous_gs` are the side's last
// photosynthesis, which a Farquhar element measures its change against and
// replaces. `update` solves and damps; otherwise the terms are evaluated at
// `temperature`, which stays.
ORVIK_HD inline JointElementSideResult solve_joint_element_side(const JointElementSideInput& in, float temperature,
                                                                float absorbed_shortwave, float apar,
                                                                float absorbed_longwave, float& previous_an,
                                                                float& previous_gs, bool update) {
    JointElementSideResult side;
    side.absorbed_shortwave = absorbed_shortwave;
    float solved = temperature;
    if (in.farquhar != 0) {
        LeafPhotosynthesisInput leaf = in.leaf;
        leaf.apar = apar;
        leaf.temperature = temperature;
        LeafEnergyExchangeInput x = in.exchange;
        x.absorbed_shortwave = absorbed_shortwave;
        x.absorbed_longwave = absorbed_longwave;
        const LeafPhysiologyResult r =
            update ? solve_coupled_leaf_physiology(leaf, x) : evaluate_leaf_physiology(leaf, x);
        side.an = r.photosynthesis.an;
        side.gs = r.photosynthesis.gs;
        side.phi_f = r.photosynthesis.phi_f;
        side.converged = r.photosynthesis.converged;
        solved = r.temperature;
        side.net_radiation = r.net_radiation;
        side.sensible_heat = r.sensible_heat;
        side.latent_heat = r.latent_heat;
        side.emitted_longwave = absorbed_shortwave + absorbed_longwave - r.net_radiation;
        // A NaN change of either stays visible.
        const float gs_change = relative_change(side.gs, previous_gs);
        const float an_change = relative_change(side.an, previous_an);
        side.physiology_change = isnan(an_change) || gs_change < an_change ? an_change : gs_change;
        previous_an = side.an;
        previous_gs = side.gs;
    } else {
        LeafEnergyBalanceInput b;
        b.temperature = temperature;
        b.absorbed_shortwave = absorbed_shortwave;
        b.absorbed_longwave = absorbed_longwave;
        b.air_temperature = in.exchange.air_temperature;
        b.vapor_pressure = in.exchange.vapor_pressure;
        b.emissivity = in.exchange.emissivity;
        b.sidedness = in.exchange.sidedness;
        b.sensible_coefficient = in.sensible_derivative;
        b.latent_coefficient = in.latent_coefficient;
        b.ground_heat = in.ground_heat;
        b.max_iterations = kJointLeafIterations;
        b.tolerance = kJointLeafTolerance;
        b.ground_heat_fraction = in.ground_heat_fraction;
        const LeafEnergyBalanceResult r =
            update ? solve_leaf_energy_balance(b) : leaf_energy_balance_terms(b, temperature, 1);
        solved = r.temperature;
        side.net_radiation = r.net_radiation;
        side.sensible_heat = r.sensible_heat;
        side.latent_heat = r.latent_heat;
        side.emitted_longwave = r.emitted_longwave;
        side.converged = r.converged;
    }
    side.temperature = update ? temperature + in.damping * (solved - temperature) : temperature;
    side.temperature_change = fabsf(side.temperature - temperature);
    side.energy_residual = fabsf(side.net_radiation - side.sensible_heat - side.latent_heat -
                                 (in.ground_heat_fraction * side.net_radiation + in.ground_heat));
    return side;
}

}  // namespace orvik::physiology
