#include "backends/optix/runtime/launch.h"
#include "backends/optix/transport/lidar_receiver.h"

namespace orvik::optix {

namespace response::lidar_receiver {
namespace {

__global__ void find_active_ranges(const float* raw, int* active_ranges, int num_pulses, int num_bins,
                                   int num_wavelengths) {
    const int p = static_cast<int>(blockIdx.x * blockDim.x + threadIdx.x);
    if (p >= num_pulses) return;
    lidar_receiver_body::find_active_range(raw, active_ranges, p, num_bins, num_wavelengths);
}

__global__ void convolve_active_waveform(const float* raw, float* convolved, const float* taps,
                                         const int* active_ranges, std::uint64_t items, int num_bins,
                                         int num_wavelengths, int half_width) {
    const std::uint64_t t = static_cast<std::uint64_t>(blockIdx.x) * blockDim.x + threadIdx.x;
    if (t >= items) return;
    lidar_receiver_body::convolve_active_bin(raw, convolved, taps, active_ranges, t, num_bins, num_wavelengths,
                                             half_width);
}

}  // namespace
}  // namespace response::lidar_receiver

cudaError_t simulate_lidar_receiver_response(const float* raw, float* convolved, const float* taps, int* active_ranges,
                                             int num_pulses, int num_bins, int num_wavelengths, int half_width,
                                             cudaStream_t stream) {
    using namespace response::lidar_receiver;
    // No pulse means a grid of no block, which the launch refuses.
    queue_kernel(find_active_ranges, lidar_pulse_blocks(num_pulses), kLidarReceiverBlockSize, stream, raw,
                 active_ranges, num_pulses, num_bins, num_wavelengths);
    const cudaError_t first = cudaGetLastError();
    if (first != cudaSuccess) return first;
    const std::uint64_t items = static_cast<std::uint64_t>(num_pulses) * static_cast<std::uint64_t>(num_bins);
    const std::uint64_t blocks = lidar_receiver_blocks(items);
    // Truncated to 32 bits, a larger count would launch a smaller grid.
    if (blocks > 2147483647u) return cudaErrorInvalidConfiguration;
    queue_kernel(convolve_active_waveform, static_cast<unsigned int>(blocks), kLidarReceiverBlockSize, stream, raw,
                 convolved, taps, static_cast<const int*>(active_ranges), items, num_bins, num_wavelengths, half_width);
    return cudaGetLastError();
}

}  // namespace orvik::optix
