// Post-processing of recorded LiDAR waveforms, shared by every module that
// reads a waveform back: the Gaussian transmit-pulse kernel, the convolution
// of each pulse's waveform with it and the extraction of discrete returns as
// strict local maxima of the wavelength-summed waveform.
//
// Each step is also given per pulse, for kernels that post-process a pulse on
// the worker that traced it. The whole-waveform loops run on the host team
// (core/runtime/parallel_for.h) from 1024 pulses on; every pulse writes only its
// own bins and slots, and returns are merged in pulse order, so the output
// does not depend on the thread count.
#pragma once

#include "core/lidar_result.h"

#include <cstdint>
#include <span>
#include <vector>

namespace orvik {

// Pulse counts from which the post-processing loops run in parallel.
inline constexpr std::int32_t kLidarParallelPulseThreshold = 1024;

// The transmit pulse as a kernel over range bins.
struct LidarPulseKernel {
    float sigma = 0.0f;          // standard deviation of the pulse in metres of range
    std::int32_t half_width = 0;  // bins on each side of the centre tap
    std::vector<float> taps;     // 2 * half_width + 1 weights summing to 1
};

// Returns the kernel of a Gaussian pulse of full width at half maximum
// pulse_fwhm_ns (ns) sampled on bins of range_resolution metres: sigma =
// fwhm x 0.29979247 m/ns / 2 (two-way path) / (2 sqrt(2 ln 2)), half_width
// 1 + floor(3 sigma / range_resolution). Throws std::invalid_argument when
// either value is not positive and finite or the kernel would need more than
// 2^31 - 1 taps.
LidarPulseKernel make_lidar_pulse_kernel(float pulse_fwhm_ns, float range_resolution);

// Writes into waveform the convolution of source (the unconvolved waveform
// of one pulse; both [num_bins][num_wavelengths] floats, not overlapping)
// with kernel along the bins of each wavelength; source bins outside the
// waveform count as zero. The kernel is not checked.
void convolve_lidar_pulse(const float* source, float* waveform, std::int32_t num_bins, std::int32_t num_wavelengths,
                          const LidarPulseKernel& kernel);

// Replaces waveform, [num_pulses][num_bins][num_wavelengths] floats, by its
// convolution with kernel along the bins of each pulse and wavelength; source
// bins outside the waveform count as zero. Throws std::invalid_argument when
// the waveform size does not match the dimensions.
void convolve_lidar_waveform(std::span<float> waveform, std::int32_t num_pulses, std::int32_t num_bins,
                             std::int32_t num_wavelengths, const LidarPulseKernel& kernel);

// Appends to points the returns found in result.waveform: per pulse, the bins
// j in 1 .. num_bins - 2 whose wavelength sum S_j is strictly above both
// neighbours and above peak_threshold, nearest first, at most
// max_returns_per_pulse (below 1: none). Each row is (origin + range x
// direction, S_j, return number from 1, returns of the pulse, range =
// min_range + (j + 0.5) x range_resolution in m, pulse index), grouped by
// pulse in pulse order. Directions are used as given. Throws
// std::invalid_argument when the waveform size does not match.
// Returns the return rows one pulse can hold: max_returns_per_pulse, at most
// the (num_bins - 1) / 2 strict maxima its bins can have, at least 0.
std::int32_t lidar_return_slots(std::int32_t num_bins, std::int32_t max_returns_per_pulse);

// Writes the returns of pulse `pulse` (origin and direction: 3 floats each)
// found in its waveform [num_bins][num_wavelengths], as extract_lidar_points
// describes, into rows (at most `slots` rows of 8 floats); returns their
// count.
std::int32_t extract_lidar_pulse_points(const float* waveform, std::int32_t num_bins, std::int32_t num_wavelengths,
                                        const float* origin, const float* direction, std::int32_t pulse,
                                        float min_range, float range_resolution, float peak_threshold,
                                        std::int32_t slots, float* rows);

// Appends to points, in pulse order, the first counts[p] rows of each pulse's
// slots (slots_per_pulse rows of 8 floats per pulse).
void append_lidar_pulse_points(const float* slots, std::int32_t slots_per_pulse, std::span<const std::int32_t> counts,
                               std::vector<float>& points);

void extract_lidar_points(const LidarResult& result, const float* pulse_origins, const float* pulse_directions,
                          std::int32_t num_pulses, std::int32_t num_bins, std::int32_t num_wavelengths, float min_range,
                          float range_resolution, float peak_threshold, std::int32_t max_returns_per_pulse,
                          std::vector<float>& points);

}  // namespace orvik
