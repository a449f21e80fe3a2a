// The LiDAR receiver products of the device: the receiver response (the raw
// waveform convolved with the transmitted pulse inside each pulse's active
// span) and the point cloud (peaks of the convolved waveform as return
// points), on the caller's stream without waiting; and the first-hit records
// as return points on the host.
#pragma once

#include <cuda_runtime_api.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "core/device/host_device.h"
#include "models/lidar_return_timeline.h"

namespace orvik::optix {

// A first-hit record as the LiDAR program writes it: pulse index before range.
struct LidarDirectHit {
    float x, y, z;
    float intensity;
    float pulse_index;
    float range_m;
};
static_assert(sizeof(LidarDirectHit) == 24, "LidarDirectHit is 6 floats");

// Threads per block of the receiver kernels.
inline constexpr int kLidarReceiverBlockSize = 256;

// Blocks of 256 threads over items, in 64 bits; a count beyond the device's
// grid limit (2^31 - 1 blocks) is refused by the launchers, never shortened.
inline constexpr std::uint64_t lidar_receiver_blocks(std::uint64_t items) {
    return (items + kLidarReceiverBlockSize - 1) / kLidarReceiverBlockSize;
}

// Blocks of one thread per pulse; none (a launch error) without pulses.
inline constexpr unsigned int lidar_pulse_blocks(int pulses) {
    return pulses > 0 ? static_cast<unsigned int>(lidar_receiver_blocks(static_cast<std::uint64_t>(pulses))) : 0u;
}

// raw and convolved: P x B x W floats, element (p, b, w) at (p B + b) W + w;
// taps 2h + 1; active_ranges 2 ints per pulse. The caller zero-fills
// convolved; bins outside each pulse's active span +- h keep the zero.
// Returns the first non-zero cudaGetLastError of the two launches (the
// convolution is not launched after a failed first launch), or
// cudaErrorInvalidConfiguration for a convolution grid beyond the limit.
cudaError_t simulate_lidar_receiver_response(const float* raw, float* convolved, const float* taps, int* active_ranges,
                                             int num_pulses, int num_bins, int num_wavelengths, int half_width,
                                             cudaStream_t stream);

// Writes per pulse the peaks of the wavelength-summed convolved waveform
// (strict local maxima above peak_threshold inside the active span +- h,
// never bins 0 or B - 1), nearest first, at most max_returns: slot p M + k of
// slots (M = max_returns), the count to counts[p]. origins and directions:
// 3 floats per pulse, directions used as stored. Returns cudaGetLastError.
cudaError_t extract_lidar_point_cloud(const float* convolved, const int* active_ranges, const float* origins,
                                      const float* directions, LidarReturnPoint* slots, int* counts, int num_pulses,
                                      int num_bins, int num_wavelengths, int half_width, float min_range,
                                      float range_resolution, float peak_threshold, int max_returns,
                                      cudaStream_t stream);

// Appends count first-hit records to points, in pulse order, as return 1 of 1:
// (x, y, z, intensity, 1, 1, range, pulse index).
void append_direct_lidar_points(const LidarDirectHit* records, int count, std::vector<float>& points);

// The per-item bodies of the kernels, for the host as well as the device.
namespace lidar_receiver_body {

// (first, last) active bin of pulse p: bins with any raw value above 0;
// (B, -1) for a pulse that received nothing.
ORVIK_HD inline void find_active_range(const float* raw, int* active_ranges, int p, int num_bins, int num_wavelengths) {
    int first = num_bins;
    int last = -1;
    if (num_bins >= 1 && num_wavelengths >= 1) {
        const float* pulse = raw + static_cast<std::int64_t>(p) * num_bins * num_wavelengths;
        for (int b = 0; b < num_bins; ++b) {
            bool active = false;
            for (int w = 0; w < num_wavelengths; ++w) active = active || pulse[b * num_wavelengths + w] > 0.0f;
            if (active) {
                if (first == num_bins) first = b;
                last = b;
            }
        }
    }
    active_ranges[2 * p] = first;
    active_ranges[2 * p + 1] = last;
}

// Convolved values of item t = p B + b when b lies in the pulse's active span
// padded by h; other bins are left untouched.
ORVIK_HD inline void convolve_active_bin(const float* raw, float* convolved, const float* taps,
                                         const int* active_ranges, std::uint64_t t, int num_bins, int num_wavelengths,
                                         int half_width) {
    const std::uint64_t p = t / static_cast<std::uint64_t>(num_bins);
    const int b = static_cast<int>(t % static_cast<std::uint64_t>(num_bins));
    const int first = active_ranges[2 * p];
    const int last = active_ranges[2 * p + 1];
    const std::int64_t low = static_cast<std::int64_t>(first) - half_width;
    const std::int64_t high = static_cast<std::int64_t>(last) + half_width;
    if (last < first || b < (low > 0 ? low : 0) || b > (high < num_bins - 1 ? high : num_bins - 1) ||
        num_wavelengths < 1) {
        return;
    }
    const std::int64_t row = static_cast<std::int64_t>(p) * num_bins;
    float* out = convolved + (row + b) * num_wavelengths;
    if (half_width < 0) {
        for (int w = 0; w < num_wavelengths; ++w) out[w] = 0.0f;
        return;
    }
    for (int w = 0; w < num_wavelengths; ++w) {
        float acc = 0.0f;
        for (int k = -half_width; k <= half_width; ++k) {
            const std::int64_t source = static_cast<std::int64_t>(b) + k;
            if (source < 0 || source >= num_bins) continue;
            acc = fmaf(raw[(row + source) * num_wavelengths + w], taps[k + half_width], acc);
        }
        out[w] = acc;
    }
}

// Wavelength sum of bin b of one pulse's convolved waveform.
ORVIK_HD inline float bin_sum(const float* pulse, int b, int num_wavelengths) {
    float s = 0.0f;
    for (int w = 0; w < num_wavelengths; ++w) s += pulse[b * num_wavelengths + w];
    return s;
}

ORVIK_HD inline bool is_peak(const float* pulse, int b, int num_wavelengths, float peak_threshold) {
    const float s = bin_sum(pulse, b, num_wavelengths);
    return s > bin_sum(pulse, b + 1, num_wavelengths) && s > bin_sum(pulse, b - 1, num_wavelengths) &&
           s > peak_threshold;
}

// The peaks of pulse p into its slots and count.
ORVIK_HD inline void extract_peak_slot(const float* convolved, const int* active_ranges, const float* origins,
                                       const float* directions, LidarReturnPoint* slots, int* counts, int p,
                                       int num_bins, int num_wavelengths, int half_width, float min_range,
                                       float range_resolution, float peak_threshold, int max_returns) {
    const int first = active_ranges[2 * p];
    const int last = active_ranges[2 * p + 1];
    if (last < first || max_returns < 1) {
        counts[p] = 0;
        return;
    }
    const std::int64_t low = static_cast<std::int64_t>(first) - half_width;
    const std::int64_t high = static_cast<std::int64_t>(last) + half_width;
    const int start = static_cast<int>(low > 1 ? low : 1);
    const int end = static_cast<int>(high < num_bins - 2 ? high : num_bins - 2);
    const float* pulse = convolved + static_cast<std::int64_t>(p) * num_bins * num_wavelengths;
    int count = 0;
    if (start <= end && num_wavelengths >= 1) {
        for (int b = start; b <= end && count < max_returns; ++b) {
            if (is_peak(pulse, b, num_wavelengths, peak_threshold)) ++count;
        }
    }
    counts[p] = count;
    int k = 0;
    for (int b = start; b <= end && k < count; ++b) {
        if (!is_peak(pulse, b, num_wavelengths, peak_threshold)) continue;
        const float r = fmaf(static_cast<float>(b) + 0.5f, range_resolution, min_range);
        const float* origin = origins + 3 * static_cast<std::int64_t>(p);
        const float* direction = directions + 3 * static_cast<std::int64_t>(p);
        LidarReturnPoint& slot = slots[static_cast<std::int64_t>(p) * max_returns + k];
        slot.x = fmaf(r, direction[0], origin[0]);
        slot.y = fmaf(r, direction[1], origin[1]);
        slot.z = fmaf(r, direction[2], origin[2]);
        slot.intensity = bin_sum(pulse, b, num_wavelengths);
        slot.return_number = static_cast<float>(k + 1);
        slot.returns_of_pulse = static_cast<float>(count);
        slot.range_m = r;
        slot.pulse_index = static_cast<float>(p);
        ++k;
    }
}

}  // namespace lidar_receiver_body

}  // namespace orvik::optix
