// The record of a four-component (sunlit/shaded soil/leaf) classification
// image, filled by every backend's imager and turned into the result
// dictionary once (core/bindings/four_component.h).
#pragma once

#include "core/execution_record.h"

#include <cstdint>
#include <vector>

namespace orvik {

// Class labels of a pixel; the fraction planes follow the same order from 1.
enum FourComponentLabel : std::uint8_t {
    kFourComponentNone = 0,  // no ray of the pixel hit anything
    kFourComponentSunlitSoil = 1,
    kFourComponentSunlitLeaf = 2,
    kFourComponentShadedSoil = 3,
    kFourComponentShadedLeaf = 4,
};
inline constexpr std::int32_t kFourComponentClasses = 4;

struct FourComponentResult {
    std::vector<std::uint8_t> labels;  // height x width, row-major; empty when nothing was classified
    std::vector<float> fractions;      // height x width x 4 class shares of the pixel's rays
    std::int32_t width = 0;            // the sensor's image size, also when nothing was classified
    std::int32_t height = 0;
    ExecutionRecord execution;  // workflow four_component_classification
};

}  // namespace orvik
