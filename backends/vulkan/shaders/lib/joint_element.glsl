// One side (sunlit or shaded) of one joint thermo-physiology element, the
// twin of physiology/device/joint_element.h: a Farquhar element solves or
// evaluates its coupled physiology, any other its leaf energy balance, and
// the update step damps the temperature it moves to.
#ifndef ORVIK_LIB_JOINT_ELEMENT_GLSL
#define ORVIK_LIB_JOINT_ELEMENT_GLSL

#include "lib/leaf_energy_balance.glsl"
#include "lib/leaf_physiology.glsl"

// Leaf solver controls of every side solve.
const int kJointLeafIterations = 20;
const float kJointLeafTolerance = 0.01;

// The element's parameters and the microclimate; the side's temperature,
// radiation and APAR come with each call.
struct JointElementSideInput {
    LeafPhotosynthesisInput leaf;
    LeafEnergyExchangeInput exchange;
    float sensible_derivative;  // W m-2 K-1
    float latent_coefficient;  // W m-2 Pa-1
    float ground_heat;  // W m-2
    float ground_heat_fraction;
    float damping;
    uint farquhar;
};

struct JointElementSideResult {
    float temperature;  // after damping
    float an;
    float gs;
    float phi_f;
    float absorbed_shortwave;
    float emitted_longwave;
    float net_radiation;
    float sensible_heat;
    float latent_heat;
    float temperature_change;  // absolute
    float energy_residual;  // absolute
    float physiology_change;
    uint converged;
};

// |a - b| / max(1e-6, |a|, |b|).
float relative_change(float a, float b) {
    float d = 1e-6;
    d = abs(a) > d ? abs(a) : d;
    d = abs(b) > d ? abs(b) : d;
    return abs(a - b) / d;
}

JointElementSideResult solve_joint_element_side(JointElementSideInput in_, float temperature,
                                                float absorbed_shortwave, float apar, float absorbed_longwave,
                                                inout float previous_an, inout float previous_gs, bool update) {
    JointElementSideResult side =
        JointElementSideResult(0.0, 0.0, 0.0, 0.0, absorbed_shortwave, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0u);
    float solved = temperature;
    if (in_.farquhar != 0u) {
        LeafPhotosynthesisInput leaf = in_.leaf;
        leaf.apar = apar;
        leaf.temperature = temperature;
        LeafEnergyExchangeInput x = in_.exchange;
        x.absorbed_shortwave = absorbed_shortwave;
        x.absorbed_longwave = absorbed_longwave;
        LeafPhysiologyResult r = update ? solve_coupled_leaf_physiology(leaf, x) : evaluate_leaf_physiology(leaf, x);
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
        float gs_change = relative_change(side.gs, previous_gs);
        float an_change = relative_change(side.an, previous_an);
        side.physiology_change = isnan(an_change) || gs_change < an_change ? an_change : gs_change;
        previous_an = side.an;
        previous_gs = side.gs;
    } else {
        LeafEnergyBalanceInput b = LeafEnergyBalanceInput(
            temperature, absorbed_shortwave, absorbed_longwave, in_.exchange.air_temperature,
            in_.exchange.vapor_pressure, in_.exchange.emissivity, in_.exchange.sidedness, in_.sensible_derivative,
            in_.latent_coefficient, in_.ground_heat, kJointLeafIterations, kJointLeafTolerance,
            in_.ground_heat_fraction);
        LeafEnergyBalanceResult r = update ? solve_leaf_energy_balance(b) : leaf_energy_balance_terms(b, temperature, 1u);
        solved = r.temperature;
        side.net_radiation = r.net_radiation;
        side.sensible_heat = r.sensible_heat;
        side.latent_heat = r.latent_heat;
        side.emitted_longwave = r.emitted_longwave;
        side.converged = r.converged;
    }
    side.temperature = update ? temperature + in_.damping * (solved - temperature) : temperature;
    side.temperature_change = abs(side.temperature - temperature);
    side.energy_residual = abs(side.net_radiation - side.sensible_heat - side.latent_heat -
                               (in_.ground_heat_fraction * side.net_radiation + in_.ground_heat));
    return side;
}

#endif
