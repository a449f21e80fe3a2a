#include <algorithm>
#include <vector>

#include "backends/optix/runtime/launch.h"
#include "backends/optix/transport/lidar_receiver.h"

namespace orvik::optix {

namespace product::lidar_returns {
namespace {

__global__ void extract_peak_slots(const float* convolved, const int* active_ranges, const float* origins,
                                   const float* directions, LidarReturnPoint* slots, int* counts, int num_pulses,
                                   int num_bins, int num_wavelengths, int half_width, float min_range,
                                   float range_resolution, float peak_threshold, int max_returns) {
    const int p = static_cast<int>(blockIdx.x * blockDim.x + threadIdx.x);
    if (p >= num_pulses) return;
    lidar_receiver_body::extract_peak_slot(convolved, active_ranges, origins, directions, slots, counts, p, num_bins,
                                           num_wavelengths, half_width, min_range, range_resolution, peak_threshold,
                                           max_returns);
}

}  // namespace
}  // namespace product::lidar_returns

cudaError_t extract_lidar_point_cloud(const float* convolved, const int* active_ranges, const float* origins,
                                      const float* directions, LidarReturnPoint* slots, int* counts, int num_pulses,
                                      int num_bins, int num_wavelengths, int half_width, float min_range,
                                      float range_resolution, float peak_threshold, int max_returns,
                                      cudaStream_t stream) {
    queue_kernel(product::lidar_returns::extract_peak_slots, lidar_pulse_blocks(num_pulses), kLidarReceiverBlockSize,
                 stream, convolved, active_ranges, origins, directions, slots, counts, num_pulses, num_bins,
                 num_wavelengths, half_width, min_range, range_resolution, peak_threshold, max_returns);
    return cudaGetLastError();
}

void append_direct_lidar_points(const LidarDirectHit* records, int count, std::vector<float>& points) {
    if (count <= 0) return;
    // The pulses append in the order they finish: pulse order, as the CPU returns them.
    std::vector<const LidarDirectHit*> order;
    order.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) order.push_back(records + i);
    std::stable_sort(order.begin(), order.end(),
                     [](const LidarDirectHit* a, const LidarDirectHit* b) { return a->pulse_index < b->pulse_index; });
    points.reserve(points.size() + 8 * static_cast<std::size_t>(count));
    for (const LidarDirectHit* record : order) {
        const LidarDirectHit& hit = *record;
        points.insert(points.end(), {hit.x, hit.y, hit.z, hit.intensity, 1.0f, 1.0f, hit.range_m, hit.pulse_index});
    }
}

}  // namespace orvik::optix
