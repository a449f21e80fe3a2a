// Running statistics of one element's sample values as the device programs
// keep them from pass to pass: the mean so far and the sum of squared
// deviations from it (Welford's update), which stay accurate where a sum of
// squares in single precision would cancel.
#pragma once

#include <cmath>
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

// The standard error of the mean of n samples from their sum and sum of
// squares; 0 below two samples. Rounding can leave a tiny negative variance
// for equal samples: it counts as none.
ORVIK_HD inline double standard_error_of_sums(double sum, double sum_squares, double n) {
    if (n < 2.0) return 0.0;
    const double r = 1.0 / n;
    const double variance = (sum_squares - sum * sum * r) / (n - 1.0);
    return std::sqrt((variance > 0.0 ? variance : 0.0) * r);
}

// The same from the running tally's sum of squared deviations.
ORVIK_HD inline double standard_error_of_deviations(double squared_deviations, double n) {
    if (n < 2.0) return 0.0;
    return std::sqrt((squared_deviations > 0.0 ? squared_deviations : 0.0) / ((n - 1.0) * n));
}

}  // namespace orvik
