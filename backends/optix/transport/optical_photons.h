// What the forward (fPAR, BRF) and flux (irradiance-map) photon launches of
// Simulator ask for.
#pragma once

#include <cstdint>
#include <vector>

#include "core/progress_callback.h"

namespace orvik::optix {

struct OpticalForwardRequest {
    std::int32_t nx = 1;
    std::int32_t ny = 1;
    std::vector<float> layer_heights;  // at least 2 increasing boundaries in z
    std::int64_t num_photons = 10000000;
    std::int32_t num_bands = 1;  // the caller's; must be the scene's
    bool per_leaf = false;
    std::vector<float> brf_directions;  // 3 values per direction
    std::int32_t num_brf_dirs = 0;
    float prob_sun = 1.0f;
    bool decompose = false;
    std::int32_t max_depth = 16;
    std::int32_t terrain_instance_id = -1;  // negative: no terrain tally
    ProgressCallback progress;
};

struct OpticalFluxRequest {
    std::int32_t nx = 0;
    std::int32_t ny = 0;
    std::int64_t num_photons = 0;
    std::int32_t num_bands = 0;  // the caller's; must be the scene's
    float prob_sun = 1.0f;
    std::int32_t max_bounces = 0;  // most interactions recorded per photon; 0: all
    std::int32_t max_depth = 16;
    std::int32_t rr_depth = 5;
    bool decompose = false;
    ProgressCallback progress;
};

// The maximum depth of a flux launch: max_depth, or the value of
// ORVIK_MAX_DEPTH when that parses (leading digits, as atoi) above 0; the
// text "12abc" thus counts as 12. `overridden` says which.
std::int32_t flux_max_depth(std::int32_t max_depth, bool& overridden);

}  // namespace orvik::optix
