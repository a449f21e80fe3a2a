// Four-component imager of _trace_cpu: every pixel of an orthographic view
// is classified as sunlit soil, sunlit leaf, shaded soil or shaded leaf from
// jittered rays (four_component_pixel.h).
#pragma once

#include "backends/cpu/embree_scene_manager.h"
#include "backends/cpu/four_component_pixel.h"
#include "core/four_component_result.h"

#include <cstdint>

namespace orvik::embree {

// Fills result: the execution record (embree.cpu.four_component, workflow
// 18, no field-program texts or timings) and the sensor's width and height;
// then, when width, height and num_samples are all at least 1, one label and
// four fractions per pixel, classified on num_threads threads (0 or
// negative: one per hardware thread), each owning the rows y = t, t + n, ...
// Throws std::runtime_error "Embree: build the scene before tracing rays" on
// an unbuilt scene, before anything is traced. An exception of a worker stops
// the others and is rethrown after all have been joined.
void run_four_component(FourComponentResult& result, const EmbreeSceneManager& scene, int32_t num_samples,
                        int32_t terrain_instance_id, int32_t num_threads);

}  // namespace orvik::embree
