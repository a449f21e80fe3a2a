// The CPU forward (photon) tracer of fPAR grids, per-leaf absorption,
// terrain absorption, albedo and BRF: photons from the sun and the sky in
// chunks of 1,000,000 on fresh worker teams, private 64-bit tallies per
// worker merged once at the end (the per-leaf tally is one array for all
// workers, changed by atomic additions).
#pragma once

#include "backends/cpu/embree_scene_manager.h"
#include "core/optical_forward_result.h"
#include "core/progress_callback.h"

#include <cstdint>
#include <span>
#include <vector>

namespace orvik::embree {

// Fills `result` with absorbed power (the sun's and sky's spectral unit times
// world area) per layered grid cell, per leaf (with per_leaf), on the terrain
// instance (terrain_instance_id >= 0), and with num_brf_dirs > 0 the power
// reflected towards each direction and the albedo (power escaping upwards).
// Order of work: field-program gate, ORVIK_MAX_DEPTH override ("[CPU fwd]"
// echo), argument checks (orvik::check_forward_grid_arguments), built-scene
// check, then the run. In scenes with optical turbid media the result also
// holds grid_direct, grid_diffuse, escaped and incident, and leaf gains one
// row per medium. No photon is traced when num_photons < 1 (zero
// outputs). Progress is called after each chunk with (photons done,
// num_photons, milliseconds). On any error result is left untouched.
void run_optical_forward(OpticalForwardResult& result, const EmbreeSceneManager& scene, int32_t nx, int32_t ny,
                         const std::vector<float>& layer_heights, int64_t num_photons, int32_t num_bands, bool per_leaf,
                         float prob_sun, std::span<const float> brf_directions, int32_t num_brf_dirs, int32_t max_depth,
                         int32_t rr_depth, int32_t num_threads, const ProgressCallback& progress,
                         int32_t terrain_instance_id);

}  // namespace orvik::embree
