// The CPU irradiance-map (flux) tracer: photons from the sun and the sky in
// chunks of 1,000,000 on fresh worker teams, with private 64-bit column maps
// per worker merged once at the end.
#pragma once

#include "backends/cpu/embree_scene_manager.h"
#include "core/flux_result.h"
#include "core/progress_callback.h"

#include <cstdint>

namespace orvik::embree {

// Fills `result` with downwelling and upwelling power per column (the sun's
// and sky's spectral unit times world area), split into direct and diffuse
// downwelling when decompose is set. Order of work: field-program gate,
// orvik::check_irradiance_map_request, ORVIK_MAX_DEPTH override ("[CPU flux]"
// echo), orvik::check_irradiance_map_scene, built-scene check, then the
// run; every error is thrown before a tally exists. In scenes with optical
// turbid media the result also holds absorption per column (grid, split by
// source), per triangle and medium (leaf), on instance 0 (terrain), and the
// escaped and incident power. Progress is called after each chunk
// with (photons done, num_photons, milliseconds). dispatch_seconds is the
// run time in seconds; pipeline_create_jit_seconds is 0.
void run_optical_flux(FluxResult& result, const EmbreeSceneManager& scene, int32_t nx, int32_t ny, int64_t num_photons,
                      int32_t num_bands, float prob_sun, int32_t max_bounces, int32_t max_depth, int32_t rr_depth,
                      int32_t num_threads, const ProgressCallback& progress, bool decompose);

}  // namespace orvik::embree
