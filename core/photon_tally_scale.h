// The scale of the forward photon programs' fixed-point tallies
// (core/device/fixed_point_tally.h), from the power their photons can carry:
// one rule for every module that sums photons in fixed point.
#pragma once

#include <cstdint>
#include <vector>

#include "core/flux_result.h"
#include "core/optical_forward_result.h"
#include "core/scene/scene_tables.h"

namespace orvik {

// The most power one photon of emit_photon can carry in band `band`: each
// source's spectral value of the band (sun irradiance; the largest sky
// radiance x pi) times its largest area ratio, over the probability of
// choosing it, times the area per photon. An upper bound, not the exact
// maximum.
double largest_band_photon_power(const SceneTables& tables, std::int32_t band, float prob_sun, double area_per_photon);

// The largest of largest_band_photon_power over the `bands` bands.
double largest_photon_power(const SceneTables& tables, std::int32_t bands, float prob_sun, double area_per_photon);

// The tally exponent of each band of a photon run: fixed_point_tally_exponent
// of the band's largest photon power, the photons and max_depth + 1 deposits
// per photon. Each band has its own scale: at one scale for all, the
// deposits of a band far fainter than another (from about 2^-60 of it on)
// would lose their bits below the scale's last one, and all of them below
// about 2^-90.
std::vector<std::int32_t> photon_tally_exponents(const SceneTables& tables, std::int32_t bands, float prob_sun,
                                                 double area_per_photon, std::int64_t photons, std::int32_t max_depth);

// Photon results are float sums of power: a run whose power cannot be held
// there is refused with std::overflow_error "photon results exceed float's
// range: ..." rather than handed back as infinities.
inline constexpr const char kPhotonResultRange[] = "photon results exceed float's range";

// Refuses, before the run, one whose power (largest_photon_power x photons,
// what its photons can carry in one band) exceeds float's largest value.
void check_photon_run_power(const SceneTables& tables, std::int32_t bands, float prob_sun, double area_per_photon,
                            std::int64_t photons);

// Refuses, after the run, results holding a value past float's largest
// (the sums of many deposits per photon can pass the run's power), naming
// the first such key and index.
void check_photon_result_range(const FluxResult& result);
void check_photon_result_range(const OpticalForwardResult& result);

}  // namespace orvik
