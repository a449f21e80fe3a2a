// Case and result records of the leaf physiology twins, read by C++ and
// GLSL alike.
#ifndef ORVIK_TESTS_LEAF_TWIN_RECORDS_H
#define ORVIK_TESTS_LEAF_TWIN_RECORDS_H

#include "core/device/shared_record.h"

#ifdef __cplusplus
namespace orvik::vulkan::twins {
using glsl::uint;
#endif

// The scalar functions of the leaf constants and temperature responses.
struct LeafScalarCase {
    float temperature;  // every temperature function's
    float f;  // newton_temperature_step
    float df;
    float max_step;
    float tolerance;
    float k25;  // arrhenius, high_temperature_factor, peaked_arrhenius
    float activation_energy;
    float deactivation_energy;
    float entropy;
    float a;  // select_quadratic_root
    float b;
    float c;
    float sign_hint;
};

struct LeafScalarResult {
    float saturation_vapor_pressure;
    float saturation_vapor_pressure_slope;
    float step_temperature;
    uint step_converged;
    float arrhenius;
    float high_temperature_factor;
    float peaked_arrhenius;
    float quadratic_root;
};

// Which function a LeafTwinCase runs.
const uint kLeafTwinPhotosynthesis = 0u;  // leaf_photosynthesis
const uint kLeafTwinEvaluate = 1u;  // evaluate_leaf_physiology
const uint kLeafTwinCoupled = 2u;  // solve_coupled_leaf_physiology

// A LeafPhotosynthesisInput and a LeafEnergyExchangeInput, member for member.
struct LeafTwinCase {
    float apar;
    float temperature;
    float co2;
    float relative_humidity;
    float vcmax25;
    float jmax25;
    float rd25;
    float ball_berry_slope;
    float ball_berry_intercept;
    float quantum_yield;
    int max_iterations;
    float tolerance;
    uint formulation;
    float pressure;
    float oxygen;
    float vapor_pressure;
    float absorbed_shortwave;
    float absorbed_longwave;
    float air_temperature;
    float air_vapor_pressure;
    float air_pressure;
    float wind;
    float emissivity;
    float sidedness;
    float leaf_width;
    float stomata_sides;
    float aerodynamic_resistance;
    uint function;
};

// A LeafPhysiologyResult (the energy terms 0 for leaf_photosynthesis) and
// leaf_conductances at the result's temperature and conductance.
struct LeafTwinResult {
    float an;
    float gs;
    float ci;
    float phi_f;
    uint converged;
    float gross_assimilation;
    float carboxylation_rate;
    float electron_limited_rate;
    float export_limited_rate;
    float vcmax;
    float rd;
    float potential_electron_transport;
    float actual_electron_transport;
    float photochemical_yield;
    float kn;
    float npq;
    float qe;
    float qq;
    float fo;
    float fm;
    float fo0;
    float fm0;
    float kn_share;
    float fluorescence;
    float ci_residual;
    uint iterations;
    float temperature;
    float net_radiation;
    float sensible_heat;
    float latent_heat;
    float sensible_conductance;
    float latent_conductance;
};

// A JointElementSideInput (its leaf and exchange as a LeafTwinCase, whose
// function is unused), one side's state and the step.
struct JointElementTwinCase {
    LeafTwinCase leaf;
    float sensible_derivative;
    float latent_coefficient;
    float ground_heat;
    float ground_heat_fraction;
    float damping;
    uint farquhar;
    float temperature;
    float absorbed_shortwave;
    float apar;
    float absorbed_longwave;
    float previous_an;
    float previous_gs;
    uint update;
};

// A JointElementSideResult and the side's photosynthesis after the step.
struct JointElementTwinResult {
    float temperature;
    float an;
    float gs;
    float phi_f;
    float absorbed_shortwave;
    float emitted_longwave;
    float net_radiation;
    float sensible_heat;
    float latent_heat;
    float temperature_change;
    float energy_residual;
    float physiology_change;
    uint converged;
    float previous_an;
    float previous_gs;
};

#ifdef __cplusplus
static_assert(sizeof(JointElementTwinCase) == 164 && sizeof(JointElementTwinResult) == 60);
static_assert(sizeof(LeafScalarCase) == 52 && sizeof(LeafScalarResult) == 32);
static_assert(sizeof(LeafTwinCase) == 112 && sizeof(LeafTwinResult) == 128);
}  // namespace orvik::vulkan::twins
#endif

#endif
