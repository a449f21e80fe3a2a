#include "models/lidar_waveform.h"

#include "core/runtime/parallel_for.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace orvik {

namespace {

// Pulses worth a thread in the post-processing loops.
constexpr std::size_t kLidarPulseGrain = 16;

void check_waveform_size(std::size_t size, std::int32_t num_pulses, std::int32_t num_bins,
                         std::int32_t num_wavelengths) {
    if (size != lidar_waveform_size(num_pulses, num_bins, num_wavelengths)) {
        throw std::invalid_argument("LiDAR waveform buffer length mismatch");
    }
}

}  // namespace

LidarPulseKernel make_lidar_pulse_kernel(float pulse_fwhm_ns, float range_resolution) {
    // Zero widths leave the kernel undefined: 0/0 taps for a zero pulse, an
    // unbounded half width for a zero bin.
    if (!(pulse_fwhm_ns > 0.0f) || !std::isfinite(pulse_fwhm_ns)) {
        throw std::invalid_argument("LiDAR pulse_fwhm_ns must be positive and finite");
    }
    if (!(range_resolution > 0.0f) || !std::isfinite(range_resolution)) {
        throw std::invalid_argument("LiDAR range_resolution must be positive and finite");
    }
    LidarPulseKernel kernel;
    const float fwhm_to_sigma = 2.0f * std::sqrt(2.0f * std::log(2.0f));
    kernel.sigma = pulse_fwhm_ns * 0.29979247f * 0.5f / fwhm_to_sigma;
    const float reach_bins = 3.0f * kernel.sigma / range_resolution;
    // The taps are indexed with 32-bit integers on every backend.
    if (!(reach_bins < 1073741822.0f)) {
        throw std::invalid_argument("LiDAR pulse kernel exceeds native device indexing");
    }
    kernel.half_width = 1 - static_cast<std::int32_t>(-reach_bins);
    const std::int32_t n = 2 * kernel.half_width + 1;
    kernel.taps.resize(static_cast<std::size_t>(n));
    const float sigma2 = kernel.sigma * kernel.sigma;
    float sum = 0.0f;
    for (std::int32_t i = 0; i < n; ++i) {
        const float x = static_cast<float>(i - kernel.half_width) * range_resolution;
        // A pulse too narrow for its square to stay a normal float is a
        // single tap, not a 0/0 centre.
        kernel.taps[i] = x == 0.0f ? 1.0f : std::exp(-0.5f * x * x / sigma2);
        sum += kernel.taps[i];
    }
    // The centre tap is exp(0) = 1, so the sum is at least 1.
    for (float& t : kernel.taps) t /= sum;
    return kernel;
}

void convolve_lidar_pulse(const float* source, float* waveform, std::int32_t num_bins, std::int32_t num_wavelengths,
                          const LidarPulseKernel& kernel) {
    const std::int64_t bins = num_bins;
    const std::int64_t waves = num_wavelengths;
    const std::int64_t block = bins * waves;
    const std::int64_t hw = kernel.half_width;
    const float* taps = kernel.taps.data();
    std::fill(waveform, waveform + block, 0.0f);
    // Scattered from the non-zero source bins, which are few in a LiDAR
    // waveform. Every output bin still receives its terms in increasing
    // source order, as the gathering sum over the taps adds them, and the
    // skipped terms are exact zeros, so the result is the same to the bit.
    for (std::int64_t s = 0; s < bins; ++s) {
        // Only the taps whose output bin j = s - i + hw lies inside the waveform.
        const std::int64_t i_begin = std::max<std::int64_t>(0, s + hw - (bins - 1));
        const std::int64_t i_end = std::min<std::int64_t>(2 * hw, s + hw);
        for (std::int64_t w = 0; w < waves; ++w) {
            const float v = source[s * waves + w];
            if (v == 0.0f) continue;
            for (std::int64_t i = i_end; i >= i_begin; --i) waveform[(s - i + hw) * waves + w] += taps[i] * v;
        }
    }
}

void convolve_lidar_waveform(std::span<float> waveform, std::int32_t num_pulses, std::int32_t num_bins,
                             std::int32_t num_wavelengths, const LidarPulseKernel& kernel) {
    check_waveform_size(waveform.size(), num_pulses, num_bins, num_wavelengths);
    if (kernel.taps.size() != static_cast<std::size_t>(2 * static_cast<std::int64_t>(kernel.half_width) + 1)) {
        throw std::invalid_argument("LiDAR pulse kernel taps buffer length mismatch");
    }
    const std::int64_t block = static_cast<std::int64_t>(num_bins) * num_wavelengths;
    const unsigned threads = num_pulses >= kLidarParallelPulseThreshold ? default_thread_count() : 1;
    // Each pulse is convolved in place through a copy of its own block, so
    // the waveform is never held twice; one copy buffer per thread, made
    // before the parallel loop, where an allocation failure is plainly
    // reported.
    std::vector<float> scratch(static_cast<std::size_t>(threads) * static_cast<std::size_t>(block));
    const auto pulses = static_cast<std::size_t>(std::max(num_pulses, 0));
    parallel_for_workers(pulses, balanced_chunk(pulses, threads, kLidarPulseGrain), threads, nullptr,
                         [&](unsigned worker, std::size_t begin, std::size_t end) {
                             float* copy = scratch.data() + worker * static_cast<std::size_t>(block);
                             for (std::size_t p = begin; p < end; ++p) {
                                 float* pulse = waveform.data() + p * static_cast<std::size_t>(block);
                                 std::copy(pulse, pulse + block, copy);
                                 convolve_lidar_pulse(copy, pulse, num_bins, num_wavelengths, kernel);
                             }
                         });
}

std::int32_t lidar_return_slots(std::int32_t num_bins, std::int32_t max_returns_per_pulse) {
    // Bins 1 .. num_bins - 2 can hold at most (num_bins - 1) / 2 strict
    // maxima, so larger limits only inflate the slot buffer.
    const std::int32_t max_peaks = std::max<std::int32_t>(0, (num_bins - 1) / 2);
    return std::min(std::max(max_returns_per_pulse, 0), max_peaks);
}

std::int32_t extract_lidar_pulse_points(const float* waveform, std::int32_t num_bins, std::int32_t num_wavelengths,
                                        const float* origin, const float* direction, std::int32_t pulse,
                                        float min_range, float range_resolution, float peak_threshold,
                                        std::int32_t slots, float* rows) {
    const std::int64_t bins = num_bins;
    const std::int64_t waves = num_wavelengths;
    const auto bin_sum = [&](std::int64_t j) {
        float s = 0.0f;
        for (std::int64_t w = 0; w < waves; ++w) s += waveform[j * waves + w];
        return s;
    };
    std::int32_t n = 0;
    if (slots <= 0 || bins < 1) return n;
    float prev = bin_sum(0);
    float cur = bins > 1 ? bin_sum(1) : 0.0f;
    for (std::int64_t j = 1; j + 1 < bins && n < slots; ++j) {
        const float next = bin_sum(j + 1);
        // Strict comparisons: a plateau or a peak equal to the threshold is no return.
        if (cur > prev && cur > next && cur > peak_threshold) {
            const float range = (static_cast<float>(j) + 0.5f) * range_resolution + min_range;
            float* row = rows + n * kLidarReturnColumns;
            for (int k = 0; k < 3; ++k) row[k] = origin[k] + range * direction[k];
            row[3] = cur;
            row[4] = static_cast<float>(n + 1);
            row[6] = range;
            row[7] = static_cast<float>(pulse);
            ++n;
        }
        prev = cur;
        cur = next;
    }
    for (std::int32_t k = 0; k < n; ++k) rows[k * kLidarReturnColumns + 5] = static_cast<float>(n);
    return n;
}

void extract_lidar_points(const LidarResult& result, const float* pulse_origins, const float* pulse_directions,
                          std::int32_t num_pulses, std::int32_t num_bins, std::int32_t num_wavelengths, float min_range,
                          float range_resolution, float peak_threshold, std::int32_t max_returns_per_pulse,
                          std::vector<float>& points) {
    check_waveform_size(result.waveform.size(), num_pulses, num_bins, num_wavelengths);
    const std::int64_t slots_per_pulse = lidar_return_slots(num_bins, max_returns_per_pulse);
    if (slots_per_pulse == 0 || num_pulses <= 0) return;
    const std::int64_t block = static_cast<std::int64_t>(num_bins) * num_wavelengths;
    std::vector<float> slots(static_cast<std::size_t>(num_pulses * slots_per_pulse * kLidarReturnColumns));
    std::vector<std::int32_t> counts(static_cast<std::size_t>(num_pulses), 0);
    const auto extract_pulse = [&](std::int64_t p) {
        counts[p] = extract_lidar_pulse_points(
            result.waveform.data() + p * block, num_bins, num_wavelengths, pulse_origins + 3 * p,
            pulse_directions + 3 * p, static_cast<std::int32_t>(p), min_range, range_resolution, peak_threshold,
            static_cast<std::int32_t>(slots_per_pulse), slots.data() + p * slots_per_pulse * kLidarReturnColumns);
    };
    const unsigned threads = num_pulses >= kLidarParallelPulseThreshold ? default_thread_count() : 1;
    const auto pulses = static_cast<std::size_t>(num_pulses);
    parallel_for(pulses, balanced_chunk(pulses, threads, kLidarPulseGrain), threads,
                 [&](std::size_t begin, std::size_t end) {
                     for (std::size_t p = begin; p < end; ++p) extract_pulse(static_cast<std::int64_t>(p));
                 });
    append_lidar_pulse_points(slots.data(), static_cast<std::int32_t>(slots_per_pulse), counts, points);
}

void append_lidar_pulse_points(const float* slots, std::int32_t slots_per_pulse, std::span<const std::int32_t> counts,
                               std::vector<float>& points) {
    std::size_t total = 0;
    for (const std::int32_t c : counts) total += static_cast<std::size_t>(c);
    points.reserve(points.size() + total * kLidarReturnColumns);
    const std::size_t stride = static_cast<std::size_t>(slots_per_pulse) * kLidarReturnColumns;
    for (std::size_t p = 0; p < counts.size(); ++p) {
        const float* slot = slots + p * stride;
        points.insert(points.end(), slot, slot + static_cast<std::size_t>(counts[p]) * kLidarReturnColumns);
    }
}

}  // namespace orvik
