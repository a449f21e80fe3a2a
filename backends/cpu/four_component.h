// Four-component imager of _trace_cpu: every pixel of an orthographic view
// is classified as sunlit soil, sunlit leaf, shaded soil or shaded leaf from
// jittered rays. A first hit on the terrain instance is soil, any other hit
// is leaf; a hit is sunlit when nothing (through the repetitive tiles)
// blocks the ray towards the sun.
//
// Each pixel seeds its own stream from its index, so labels and fractions do
// not depend on the number of threads.
#pragma once

#include "backends/cpu/embree_scene_manager.h"
#include "backends/cpu/medium_regions.h"
#include "core/four_component_result.h"

#include <cstdint>

namespace orvik::embree {

// What one pixel needs of the scene, read once per run.
struct FourComponentView {
    const EmbreeSceneManager* scene = nullptr;
    const MediumBoundaryScene* boundaries = nullptr;  // for the repetitive sun test
    SensorDescription sensor{};                       // read as orthographic whatever its type
    Vec3f sun_direction;                              // towards the sun, as set on the emitter
    float z_top = 0.0f;                               // largest z of the scene bounds
};

// Returns the label of a pixel from its class counts (sunlit soil, sunlit
// leaf, shaded soil, shaded leaf) and writes its fractions (count /
// num_samples): 0 and zero fractions when no ray hit; else 1 + the class
// with the largest count, a tie going to the earlier class.
uint8_t classify_four_component_pixel(const int32_t counts[4], int32_t num_samples, float fractions[4]);

// Classifies pixel (x, y) of an image `width` pixels wide from num_samples
// rays: writes its label (FourComponentLabel; 0 when no ray hit) and its
// four class fractions (class count / num_samples, so missed rays lower
// them all). terrain_instance_id < 0: every hit is leaf.
void four_component_worker(const FourComponentView& view, int32_t x, int32_t y, int32_t width, int32_t num_samples,
                           int32_t terrain_instance_id, uint8_t& label, float fractions[4]);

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
