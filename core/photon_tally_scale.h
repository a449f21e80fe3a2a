// The scale of the forward photon programs' fixed-point tallies
// (core/device/fixed_point_tally.h), from the power their photons can carry:
// one rule for every module that sums photons in fixed point.
#pragma once

#include <cstdint>

#include "core/scene/scene_tables.h"

namespace orvik {

// The most power one photon of emit_photon can carry in one band: each
// source's largest spectral value (sun irradiance; sky radiance x pi) times
// its largest area ratio, over the probability of choosing it, times the
// area per photon. An upper bound, not the exact maximum.
double largest_photon_power(const SceneTables& tables, std::int32_t bands, float prob_sun, double area_per_photon);

// The tally exponent of a photon run: fixed_point_tally_exponent of the
// largest photon power, the photons and max_depth + 1 deposits per photon.
int photon_tally_exponent(const SceneTables& tables, std::int32_t bands, float prob_sun, double area_per_photon,
                          std::int64_t photons, std::int32_t max_depth);

}  // namespace orvik
