#include "backends/cpu/kernel_results.h"

#include <algorithm>
#include <cstdint>

namespace orvik::embree {

namespace {

// Values of one 128-byte span.
constexpr size_t kRowAlignValues = 128 / sizeof(double);

}  // namespace

WorkerRows::WorkerRows(unsigned workers, int64_t count)
    : count_(static_cast<size_t>(std::max<int64_t>(count, 0))), workers_(workers) {
    if (workers_ == 0) return;
    stride_ = (count_ / kRowAlignValues + 1) * kRowAlignValues;
    storage_.assign(stride_ * workers_ + kRowAlignValues, 0.0);
    // The block itself may start anywhere: skip to the first 128-byte boundary.
    const auto address = reinterpret_cast<std::uintptr_t>(storage_.data());
    const size_t misalignment = address % 128;
    base_ = storage_.data() + (misalignment == 0 ? 0 : (128 - misalignment) / sizeof(double));
}

std::vector<float> WorkerRows::sum(int32_t n) const {
    const size_t count = static_cast<size_t>(std::max(n, 0));
    std::vector<double> sum(count, 0.0);
    const size_t m = std::min(count, count_);
    for (unsigned t = 0; t < workers_; ++t) {
        const double* values = row(t);
        for (size_t i = 0; i < m; ++i) sum[i] += values[i];
    }
    return std::vector<float>(sum.begin(), sum.end());
}

void append_lidar_point(std::vector<float>& points, float x, float y, float z, float intensity, float range,
                        float pulse_index) {
    points.insert(points.end(), {x, y, z, intensity, 1.0f, 1.0f, range, pulse_index});
}

}  // namespace orvik::embree
