// What simulate_four_component_cpu asks of a four-component classification.
// The result is a FourComponentResult.
#pragma once

#include "core/four_component_result.h"
#include "core/scene/settings.h"

#include <cstdint>
#include <stdexcept>

namespace orvik {

struct FourComponentRequest {
    std::int32_t num_samples = 64;          // jittered rays per pixel
    std::int32_t terrain_instance_id = -1;  // hits on this instance are soil; < 0: every hit is leaf
    std::int32_t num_threads = 0;           // < 1: one worker per hardware thread
};

// Throws std::invalid_argument "num_samples must be positive": no ray per
// pixel classifies nothing.
inline void check(const FourComponentRequest& request) {
    if (request.num_samples < 1) throw std::invalid_argument("num_samples must be positive");
}

// Throws std::runtime_error "FourComponentImager requires a sensor with a
// positive image size.": an image of no pixels classifies nothing, and an
// empty result would pass for one.
inline void check_four_component_sensor(const SensorDescription& sensor) {
    if (!sensor_image_size_positive(sensor)) {
        throw std::runtime_error("FourComponentImager requires a sensor with a positive image size.");
    }
}

}  // namespace orvik
