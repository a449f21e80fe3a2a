/*
 * Fills a LiDAR point row; the caller's row must have room for eight floats, the fifth and sixth
 * always 1.
 */
#include "backends/cpu/runtime/kernel_results.h"

#include <algorithm>
#include <iterator>

namespace orvik::embree {

void set_lidar_point(float* row, float x, float y, float z, float intensity, float range, float pulse_index) {
    const float values[] = {x, y, z, intensity, 1.0f, 1.0f, range, pulse_index};
    std::copy(std::begin(values), std::end(values), row);
}

}  // namespace orvik::embree
