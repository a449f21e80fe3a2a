// What a BRF run asks, its checks, its result, and the per-direction driver
// that the backends share: one small oblique orthographic image per view
// direction over the scene tile, reduced to one value per band.
#pragma once

#include "core/execution_record.h"
#include "core/optical_backward_result.h"
#include "core/progress_callback.h"
#include "core/scene/scene_description.h"
#include "core/unit_direction.h"

#include <cstdint>
#include <functional>
#include <span>
#include <string_view>
#include <vector>

namespace orvik {

struct BrfRequest {
    std::span<const float> directions;  // x, y, z per view direction
    bool flat = true;                   // the caller's array was one-dimensional
    std::int64_t num_photons = 0;
    std::int32_t max_depth = 16;
};

struct BrfResult {
    std::vector<float> brf;  // [directions][bands]
    std::int32_t directions = 0;
    std::int32_t bands = 0;
    // Set when a direction's run was aborted; then brf holds no values.
    std::uint32_t native_error_flags = 0;
    ExecutionRecord execution;
};

// Checks the request before any run. Throws std::invalid_argument
// "directions must be a nonempty flat float3 array", then "BRF photon count
// and maximum depth must be positive". Each direction's own checks come when
// the run reaches it.
void check(const BrfRequest& request);

// The unit vector of a view direction of the forward run's BRF, read as
// unit_direction reads it (a unit input keeps its bits, any other finite
// non-zero length is normalised). Refused as run_brf_directions refuses the
// same direction: a zero direction or a NaN component with prefix + "BRF
// observation directions must be nonzero", an infinite component or a unit
// vector whose z is not above 0.001 with prefix + "BRF observation
// directions must point upward" (std::invalid_argument).
Direction3 brf_view_direction(const float* direction, std::string_view prefix);

// brf_view_direction of each direction of a flat array, three values each.
std::vector<float> brf_view_directions(std::span<const float> directions, std::string_view prefix);

// Pixels per side of the image of one direction.
inline constexpr std::int32_t kBrfImageSide = 32;

// Returns the samples per pixel of each direction's image: num_photons over
// 1024 pixels x n directions, clamped to [16, 4096].
std::int32_t brf_samples_per_pixel(std::int64_t num_photons, std::int64_t directions);

// The footprint of the BRF views: the tile sizes where set, else the
// sensor's orthographic extents.
struct BrfExtent {
    float x = 0.0f;
    float y = 0.0f;
};
BrfExtent brf_scene_extent(const SceneDescription& scene);

// The backward run of one direction: (result, scene with the direction's
// sensor, spp, max_depth).
using BrfDirectionRun =
    std::function<void(OpticalBackwardResult&, const SceneDescription&, std::int32_t, std::int32_t)>;

// Who runs the directions: the execution record's backend and executor, and
// the prefix of the per-direction refusals ("" or "Vulkan ").
struct BrfExecutor {
    NativeBackend backend = kNativeBackendEmbree;
    const char* executor = "";
    const char* message_prefix = "";
};

// Fills result with the BRF (dimensionless) of every direction, in order,
// each rendered by `run` with samples_per_pixel samples, then restores the
// scene's sensor (also when it throws). The record takes the Field-program
// identity of the first run (every direction runs the same program).
// Progress, when not empty, is called after each direction with (samples
// so far, num_photons, milliseconds). A direction whose run the tracer
// aborted stops the loop with its native error flags set and no values.
// Throws std::runtime_error prefix + "BRF scene extent is unknown" first
// when neither the tile nor an orthographic sensor gives the footprint a
// positive extent; std::invalid_argument prefix + "BRF observation
// directions must be nonzero" or "... must point upward" when that
// direction is reached; and the run's errors.
void run_brf_directions(BrfResult& result, SceneDescription& scene, std::span<const float> directions,
                        std::int64_t num_photons, std::int32_t max_depth, std::int32_t samples_per_pixel,
                        const ProgressCallback& progress, const BrfDirectionRun& run, const BrfExecutor& executor);

}  // namespace orvik
