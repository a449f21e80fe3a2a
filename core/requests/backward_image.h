// What simulate_cpu asks of a backward image run, and its checks. The result
// is an OpticalBackwardResult.
#pragma once

#include "core/optical_backward_result.h"
#include "core/scene/scene_tables.h"

#include <cstdint>

namespace orvik {

struct BackwardImageRequest {
    std::int32_t spp = 16;         // passes of one sample per pixel
    std::int32_t max_depth = 16;   // scattering events per path
    std::int32_t rr_depth = 5;     // Russian roulette from this depth on
    std::int32_t num_threads = 0;  // < 1: one worker per hardware thread
    OpticalOutputSelection outputs;
};

// The images a request makes of a scene: width x height x bands elements.
struct BackwardImageShape {
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::int32_t bands = 0;
    std::uint64_t elements = 0;
};

// Checks what needs no scene, before the field-program gate. Throws
// std::invalid_argument "spp must be positive": zero passes have no mean and
// a negative count must never size a buffer.
void check(const BackwardImageRequest& request);

// Checks what every backend's image refuses before its own sizing: throws
// std::invalid_argument "max_depth must be positive", "sensor field of view
// must be positive" (perspective, pushbroom, fisheye), "sensor field of view
// must be below 180 degrees" (perspective, pushbroom), "fisheye field of
// view must not exceed 360 degrees", "sensor image size must be positive,
// got W x H", "orthographic sensor extent must be positive", "optical image
// band count must be positive"; std::runtime_error "spectral parameter
// buffer is empty".
void check_image_settings(const BackwardImageRequest& request, const SceneTables& tables);

// Checks the request against a built scene's tables (check_image_settings)
// and returns the image shape. Throws std::overflow_error "<output> exceeds
// native device indexing" when an output has more elements than a signed
// 32-bit index reaches.
BackwardImageShape check(const BackwardImageRequest& request, const SceneTables& tables);

}  // namespace orvik
