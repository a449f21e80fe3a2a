// The record of a four-component (sunlit/shaded soil/leaf) classification
// image, filled by every backend's imager and turned into the result
// dictionary once (core/bindings/four_component.h).
#pragma once

#include "core/execution_record.h"
#include "core/uninitialised_allocator.h"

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

// Labels and fractions of an image; resize leaves the values unset, so that
// the workers that classify the pixels are the ones that page them in.
using FourComponentLabels = std::vector<std::uint8_t, UninitialisedAllocator<std::uint8_t>>;
using FourComponentFractions = std::vector<float, UninitialisedAllocator<float>>;

// Delete `values`, a FourComponentLabels or FourComponentFractions made with
// new: the owners a result array that took over a result's storage keeps.
// Compiled with the native code, as delete_lidar_floats.
void delete_four_component_labels(void* values) noexcept;
void delete_four_component_fractions(void* values) noexcept;

struct FourComponentResult {
    FourComponentLabels labels;        // height x width, row-major; empty when nothing was classified
    FourComponentFractions fractions;  // height x width x 4 class shares of the pixel's rays
    std::int32_t width = 0;            // the sensor's image size, also when nothing was classified
    std::int32_t height = 0;
    ExecutionRecord execution;  // workflow four_component_classification
};

}  // namespace orvik
