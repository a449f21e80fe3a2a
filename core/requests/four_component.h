// What simulate_four_component_cpu asks of a four-component classification.
// It has no checks of its own: sizes below 1 classify nothing. The result is
// a FourComponentResult.
#pragma once

#include "core/four_component_result.h"

#include <cstdint>

namespace orvik {

struct FourComponentRequest {
    std::int32_t num_samples = 64;          // jittered rays per pixel
    std::int32_t terrain_instance_id = -1;  // hits on this instance are soil; < 0: every hit is leaf
    std::int32_t num_threads = 0;           // < 1: one worker per hardware thread
};

}  // namespace orvik
