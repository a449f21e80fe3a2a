// Running statistics of one element's sample values as the device programs
// keep them from pass to pass: the mean so far and the sum of squared
// deviations from it (Welford's update), which stay accurate where a sum of
// squares in single precision would cancel.
#pragma once

#include <cstdint>

#include "core/device/host_device.h"

namespace orvik {

// Adds sample x to the mean and sum of squared deviations of the
// samples_before samples already taken.
ORVIK_HD inline void running_tally_add(float& mean, float& squared_deviations, float x, std::int32_t samples_before) {
    const float n = static_cast<float>(samples_before + 1);
    const float delta = x - mean;
    mean += delta / n;
    squared_deviations += delta * (x - mean);
}

}  // namespace orvik
