// Small result helpers shared by the CPU photon and LiDAR kernels.
#pragma once

#include <cstdint>
#include <vector>

namespace orvik::embree {

// Returns the element-wise sum of the workers' private tallies as n 32-bit
// floats: summed in 64 bits, worker 0 first (so the result does not depend
// on which worker finished first), converted once. Elements past a shorter
// tally count as 0; n zeros without tallies (or n <= 0: empty).
std::vector<float> sum_thread_tallies(const std::vector<std::vector<double>>& tallies, int32_t n);

// Appends one LiDAR point row of eight values: x, y, z (world units),
// intensity, return number 1, number of returns 1, range (world units),
// pulse index.
void append_lidar_point(std::vector<float>& points, float x, float y, float z, float intensity, float range,
                        float pulse_index);

}  // namespace orvik::embree
