// What a flux (irradiance-map) photon run asks for, and its checks.
#pragma once

#include "core/scene/scene_tables.h"

#include <cstdint>

namespace orvik {

struct FluxPhotonRequest {
    std::int32_t nx = 0;  // map columns in x and y
    std::int32_t ny = 0;
    std::int64_t num_photons = 0;
    std::int32_t num_bands = 0;
    float prob_sun = 1.0f;         // probability of a sun photon
    std::int32_t max_bounces = 0;  // most interactions recorded per photon; 0: all
    std::int32_t max_depth = 16;   // most interactions
    std::int32_t rr_depth = 5;     // interactions from which Russian roulette applies
    bool decompose = false;        // split the downwelling power into direct and diffuse
    std::int32_t num_threads = 0;  // 0: one worker per hardware thread
};

// Checks the map and the photon count (orvik::check_irradiance_map_request),
// then the caller's depths (check_path_depths). The depth override of a run
// comes between this check and the next.
void check(const FluxPhotonRequest& request);

// Checks the map's extent, prob_sun and the band count against the scene's
// tables (orvik::check_irradiance_map_scene).
void check(const FluxPhotonRequest& request, const SceneTables& tables);

}  // namespace orvik
