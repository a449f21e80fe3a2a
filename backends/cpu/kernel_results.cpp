#include "backends/cpu/kernel_results.h"

#include <algorithm>

namespace orvik::embree {

std::vector<float> sum_thread_tallies(const std::vector<std::vector<double>>& tallies, int32_t n) {
    const size_t count = static_cast<size_t>(std::max(n, 0));
    std::vector<double> sum(count, 0.0);
    for (const std::vector<double>& tally : tallies) {
        const size_t m = std::min(count, tally.size());
        for (size_t i = 0; i < m; ++i) sum[i] += tally[i];
    }
    return std::vector<float>(sum.begin(), sum.end());
}

void append_lidar_point(std::vector<float>& points, float x, float y, float z, float intensity, float range,
                        float pulse_index) {
    points.insert(points.end(), {x, y, z, intensity, 1.0f, 1.0f, range, pulse_index});
}

}  // namespace orvik::embree
