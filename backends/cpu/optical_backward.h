// simulate_cpu on an EmbreeSceneManager: the request's checks and the
// field-program gate in their order, then the backward tracer
// (backward_image.h) over the scene's tables and tracer.
#pragma once

#include "backends/cpu/backward_image.h"
#include "backends/cpu/embree_scene_manager.h"

#include <cstdint>

namespace orvik::embree {

// Renders the scene's sensor image (backward_image.h). A positive
// ORVIK_MAX_DEPTH replaces request.max_depth. Throws, before any ray:
// std::invalid_argument "spp must be positive"; the field-program mismatch
// (std::runtime_error); std::runtime_error "Embree: build the scene before
// tracing rays" for an unbuilt scene; the request's checks against the
// scene (core/requests/backward_image.h).
void run_optical_backward(OpticalBackwardResult& result, const EmbreeSceneManager& scene,
                          const BackwardImageRequest& request, const ProgressCallback& progress,
                          const OpticalImageAllocator& allocate = {});

// As above with the request's fields given one by one.
void run_optical_backward(OpticalBackwardResult& result, const EmbreeSceneManager& scene, int32_t spp,
                          int32_t max_depth, int32_t rr_depth, int32_t num_threads, const ProgressCallback& progress,
                          const OpticalOutputSelection& outputs);

}  // namespace orvik::embree
