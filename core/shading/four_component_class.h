// The four-component classes of a first hit and the label rule of a pixel,
// shared by every backend's imager (GLSL twin lib/four_component_class.glsl).
#pragma once

#include <cstdint>

#include "core/device/host_device.h"
#include "core/four_component_result.h"

namespace orvik {

// Returns the class index (0 sunlit soil, 1 sunlit leaf, 2 shaded soil, 3
// shaded leaf) of a hit: the label of that class minus 1.
ORVIK_HD inline int32_t four_component_class(bool soil, bool shaded) { return (shaded ? 2 : 0) + (soil ? 0 : 1); }

// Returns the label of a pixel from its class counts (sunlit soil, sunlit
// leaf, shaded soil, shaded leaf) and writes its fractions (count /
// num_samples): 0 and zero fractions when no ray hit; else 1 + the class
// with the largest count, a tie going to the earlier class.
ORVIK_HD inline uint8_t classify_four_component_pixel(const int32_t counts[4], int32_t num_samples,
                                                      float fractions[4]) {
    int32_t hits = 0;
    for (int32_t k = 0; k < kFourComponentClasses; ++k) {
        fractions[k] = 0.0f;
        hits += counts[k];
    }
    if (hits == 0 || num_samples < 1) return kFourComponentNone;
    const float per_ray = 1.0f / static_cast<float>(num_samples);
    int32_t best = 0;
    for (int32_t k = 0; k < kFourComponentClasses; ++k) {
        fractions[k] = static_cast<float>(counts[k]) * per_ray;
        // Ties go to the earlier class.
        if (counts[k] > counts[best]) best = k;
    }
    return static_cast<uint8_t>(1 + best);
}

}  // namespace orvik
