// Bidirectional reflectance factors of a scene: one small orthographic image
// per view direction, rendered by the backward tracer over the scene tile.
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

using orvik::BrfResult;

inline constexpr char kOpticalBrfExecutor[] = "embree.cpu.optical_brf";
// Pixels per side of the image of one direction.
inline constexpr int32_t kBrfImageSide = 32;
// Russian roulette depth of each direction's backward run.
inline constexpr int32_t kBrfRouletteDepth = 3;

// Returns the samples per pixel of each direction's image: num_photons over
// 1024 pixels x n directions, clamped to [16, 4096].
int32_t brf_samples_per_pixel(int64_t num_photons, int64_t directions);

// The backward run of one direction: (result, scene with the direction's
// sensor, spp, max_depth).
using BrfDirectionRun = std::function<void(OpticalBackwardResult&, const SceneDescription&, int32_t, int32_t)>;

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
