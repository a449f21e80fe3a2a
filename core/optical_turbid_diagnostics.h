// Checked entry points of the free-path and hotspot formulas for callers
// outside the transport kernels (the scene managers' Python diagnostics).
// They validate their arguments, throw the library's standard exceptions and
// then evaluate exactly the formulas of core/device/free_path.h.
#pragma once

#include <cstdint>
#include <span>

#include "core/device/free_path.h"
#include "core/device/optical_turbid_medium.h"

namespace orvik {

// Returns the free path through the listed active media along `direction`
// (three values, any length but not zero; it is normalised first so that the
// G lookup sees the true zenith angle) for distance and selection samples in
// [0, 1]. Throws std::invalid_argument for more than 8 ids, a direction that
// is not three values or is zero or not finite, an id outside the table, or
// a sample that is not finite.
FreePathSample sample_combined_free_path(std::span<const OpticalTurbidMediumRecord> media,
                                         std::span<const int32_t> active_medium_ids, std::span<const float> direction,
                                         float distance_sample, float selection_sample);

// Returns the hotspot-corrected transmittance (dimensionless) of a source
// path of optical depth `optical_depth` whose leg in medium `medium_id` is
// initial_medium_distance (m), given an observation leg of
// observation_distance (m); both directions are normalised first. Throws
// std::invalid_argument when a direction is not three values or is zero or not
// finite, std::out_of_range "invalid vector subscript" for a medium outside
// the table.
float conditional_hotspot_transmittance(std::span<const OpticalTurbidMediumRecord> media, int32_t medium_id,
                                        float optical_depth, float initial_medium_distance, float observation_distance,
                                        std::span<const float> source_direction,
                                        std::span<const float> observation_direction);

}  // namespace orvik
