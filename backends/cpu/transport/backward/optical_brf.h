// Bidirectional reflectance factors of a scene on the CPU: the shared
// per-direction driver (core/requests/brf.h) over the backward tracer.
#pragma once

#include "core/scene/scene_description.h"
#include "core/execution_record.h"
#include "core/optical_backward_result.h"
#include "core/progress_callback.h"
#include "core/requests/brf.h"

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

namespace orvik::embree {

using orvik::brf_samples_per_pixel;
using orvik::BrfDirectionRun;
using orvik::BrfResult;

inline constexpr char kOpticalBrfExecutor[] = "embree.cpu.optical_brf";
// Russian roulette depth of each direction's backward run.
inline constexpr int32_t kBrfRouletteDepth = 3;

// Fills result with the BRF (dimensionless) of every direction of the request
// (core/requests/brf.h), in order, each rendered by run, then restores the
// scene's sensor (also when it throws). Progress, when not empty, is called
// after each direction with (samples so far, num_photons, milliseconds). A
// direction whose run the tracer aborted stops the loop with its native
// error flags set. Throws std::invalid_argument: "directions must be a
// nonempty flat float3 array", "BRF photon count and maximum depth must be
// positive" (before any run), "BRF observation directions must be nonzero",
// "BRF observation directions must point upward" (when that direction is
// reached); and the run's errors.
void run_optical_brf(BrfResult& result, SceneDescription& scene, const BrfRequest& request,
                     const ProgressCallback& progress, const BrfDirectionRun& run);
void run_optical_brf(BrfResult& result, SceneDescription& scene, std::span<const float> directions, bool flat,
                     int64_t num_photons, int32_t max_depth, const ProgressCallback& progress,
                     const BrfDirectionRun& run);

}  // namespace orvik::embree
