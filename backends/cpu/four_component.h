// Four-component imager of _trace_cpu on an EmbreeSceneManager: every pixel
// of an orthographic view is classified as sunlit soil, sunlit leaf, shaded
// soil or shaded leaf from jittered rays (four_component_pixel.h).
#pragma once

#include "backends/cpu/embree_scene_manager.h"
#include "backends/cpu/four_component_pixel.h"
#include "core/requests/four_component.h"

#include <cstdint>

namespace orvik::embree {

// Fills result (start_four_component, then run_four_component of
// four_component_pixel.h). Throws std::runtime_error "Embree: build the scene
// before tracing rays" on an unbuilt scene once the record is filled, before
// anything is traced.
void run_four_component(FourComponentResult& result, const EmbreeSceneManager& scene,
                        const FourComponentRequest& request);

// As above with the request's fields given one by one.
void run_four_component(FourComponentResult& result, const EmbreeSceneManager& scene, int32_t num_samples,
                        int32_t terrain_instance_id, int32_t num_threads);

}  // namespace orvik::embree
