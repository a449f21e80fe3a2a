// The CPU backward path tracer: field-program gate, result record, the
// worker team over the per-pixel body, and the finished images.
#pragma once

#include "backends/cpu/embree_scene_manager.h"
#include "core/optical_backward_result.h"
#include "core/progress_callback.h"

#include <cstdint>

namespace orvik::embree {

// Executor and echo line of the backward tracer.
inline constexpr char kOpticalBackwardExecutor[] = "embree.cpu.optical_backward";
inline constexpr char kBackwardDepthEcho[] = "[CPU bwd] ORVIK_MAX_DEPTH=%d\n";

// Renders the scene's sensor image: spp passes of one sample per pixel,
// paths of at most max_depth scattering events (a positive ORVIK_MAX_DEPTH
// replaces it), Russian roulette from depth rr_depth, on num_threads workers
// (< 1: one per hardware thread), progress after each pass. Fills result
// with mean radiances (unit of the sun irradiance per sr) and the selected
// outputs; on transport failures only native_error_flags and the zero
// radiance image.
// Throws, before any ray: std::invalid_argument "spp must be positive",
// "max_depth must be positive", "optical image band count must be positive";
// the field-program mismatch (std::runtime_error); std::runtime_error
// "Embree: build the scene before tracing rays" for an unbuilt scene;
// std::overflow_error when an
// output has more elements than a signed 32-bit index reaches. Exceptions of
// progress and of the workers propagate after every worker has stopped.
void run_optical_backward(OpticalBackwardResult& result, const EmbreeSceneManager& scene, int32_t spp,
                          int32_t max_depth, int32_t rr_depth, int32_t num_threads, const ProgressCallback& progress,
                          const OpticalOutputSelection& outputs);

}  // namespace orvik::embree
