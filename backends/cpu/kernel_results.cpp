/*
 * Packs one LiDAR point into eight consecutive floats, with both return fields fixed at 1.
 */
#include "backends/cpu/kernel_results.h"

namespace orvik::embree {

void append_lidar_point(std::vector<float>& points, float x, float y, float z, float intensity, float range,
                        float pulse_index) {
    points.insert(points.end(), {x, y, z, intensity, 1.0f, 1.0f, range, pulse_index});
}

}  // namespace orvik::embree
