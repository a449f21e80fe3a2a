// What a forward (fPAR and BRF) photon run asks for, and its checks against
// the scene.
#pragma once

#include "core/scene/scene_tables.h"

#include <cstdint>
#include <vector>

namespace orvik {

struct ForwardPhotonRequest {
    std::int32_t nx = 1;  // grid cells in x and y
    std::int32_t ny = 1;
    std::vector<float> layer_heights;  // layers + 1 increasing boundaries in z, world units
    std::int64_t num_photons = 0;
    std::int32_t num_bands = 1;
    bool per_leaf = false;  // tally absorption per leaf
    float prob_sun = 1.0f;  // probability of a sun photon
    std::vector<float> brf_directions;  // 3 values per direction, pointing away from the surface
    std::int32_t num_brf_dirs = 0;
    std::int32_t max_depth = 16;  // most surface interactions
    std::int32_t rr_depth = 3;    // interactions from which Russian roulette applies
    std::int32_t terrain_instance_id = -1;  // instance whose absorption is terrain; negative: none
    std::int32_t num_threads = 0;           // 0: one worker per hardware thread
};

// Checks the grid, the BRF directions, prob_sun and the band count against
// the scene's tables as orvik::check_forward_grid_arguments does, in its
// order and with its messages; then num_photons below 1
// (std::invalid_argument "num_photons must be positive") and the depths
// (check_path_depths).
void check(const ForwardPhotonRequest& request, const SceneTables& tables);

// The unit vectors of the request's num_brf_dirs BRF directions
// (brf_view_directions), for a request that check passed.
std::vector<float> unit_brf_directions(const ForwardPhotonRequest& request);

}  // namespace orvik
