// Case and result records of the leaf energy-balance twin
// (twin_leaf_energy_balance.comp), read by C++ and GLSL alike.
#ifndef ORVIK_TESTS_LEAF_ENERGY_BALANCE_TWIN_RECORDS_H
#define ORVIK_TESTS_LEAF_ENERGY_BALANCE_TWIN_RECORDS_H

#include "core/device/shared_record.h"

#ifdef __cplusplus
namespace orvik::vulkan::twins {
using glsl::uint;
#endif

// A LeafEnergyBalanceInput in its field order, and the temperature at which
// its terms are evaluated.
struct LeafEnergyBalanceTwinCase {
    float temperature;
    float absorbed_shortwave;
    float absorbed_longwave;
    float air_temperature;
    float vapor_pressure;
    float emissivity;
    float sidedness;
    float sensible_coefficient;
    float latent_coefficient;
    float ground_heat;
    int max_iterations;
    float tolerance;
    float ground_heat_fraction;
    float terms_at;
};

// One LeafEnergyBalanceResult, converged widened to a word.
struct LeafEnergyBalanceTwinTerms {
    float temperature;
    float net_radiation;
    float sensible_heat;
    float latent_heat;
    float emitted_longwave;
    uint converged;
    float ground_heat;
};

// solve_leaf_energy_balance, then leaf_energy_balance_terms at terms_at.
struct LeafEnergyBalanceTwinResult {
    LeafEnergyBalanceTwinTerms solved;
    LeafEnergyBalanceTwinTerms terms;
};

#ifdef __cplusplus
static_assert(sizeof(LeafEnergyBalanceTwinCase) == 56 && sizeof(LeafEnergyBalanceTwinResult) == 56);
}  // namespace orvik::vulkan::twins
#endif

#endif
