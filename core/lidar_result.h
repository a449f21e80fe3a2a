// The LiDAR request and result records shared by the LiDAR executors of every
// module, and the checks that make the sizes derived from a request defined.
#pragma once

#include "core/execution_record.h"
#include "core/uninitialised_allocator.h"
#include "models/lidar_return_timeline.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>
#include <vector>

namespace orvik {

// A pulsed LiDAR survey: pulses (origin, direction, emission time) and the
// beam, receiver, range window and waveform settings. Lengths in metres. The
// pulse arrays are the caller's, borrowed for the run.
struct LidarRequest {
    const float* pulse_origins = nullptr;     // flattened [num_pulses, 3]
    const float* pulse_directions = nullptr;  // flattened [num_pulses, 3]
    const double* pulse_times = nullptr;      // emission time of each pulse, s
    std::int32_t num_pulses = 0;
    float beam_half_angle_rad = 0.0005f;
    std::int32_t beam_samples_per_dim = 10;
    float pulse_energy = 1.0f;
    float sensor_area = 0.1f;
    float range_resolution = 0.15f;  // width of a range bin, m
    float min_range = 0.0f;
    float max_range = 100.0f;
    std::int32_t num_wavelengths = 1;
    float pulse_fwhm_ns = 4.0f;
    float peak_threshold = 1e-8f;
    std::int32_t max_returns_per_pulse = 5;
    bool direct_mode = false;
    std::int32_t num_threads = 0;  // < 1: one worker per hardware thread
};

// Floats of a LiDAR result; resize leaves the new values unset, so that the
// workers that fill a large buffer are the ones that page it in.
using LidarFloats = std::vector<float, UninitialisedAllocator<float>>;

// Deletes `values`, a LidarFloats made with new: the owner a result array
// that took over a result's storage keeps. Compiled with the native code: in
// the glue, at -Og, the vector's destruction is a loop over every value.
void delete_lidar_floats(void* values) noexcept;

// A LiDAR waveform, [num_pulses][num_bins][num_wavelengths] floats.
using LidarWaveform = LidarFloats;

// What a LiDAR run returns.
struct LidarResult {
    LidarWaveform waveform;  // [num_pulses][num_bins][num_wavelengths]; empty in direct mode
    LidarFloats points;      // num_returns rows of 8 floats (LidarReturnPoint)
    TransientTimelineSummary timeline;
    std::int32_t num_bins = 0;
    std::int32_t num_returns = 0;
    ExecutionRecord execution;
};

// Checks the pulse array lengths against num_pulses (a size of SIZE_MAX
// stands for an array that is not flat): std::invalid_argument
// "pulse_origins and pulse_directions must be flat arrays with num_pulses * 3
// values", then "pulse_times must have num_pulses values", each followed by
// ": <array> has <size> values, num_pulses = <n>" (or "... is not
// one-dimensional").
void check_lidar_pulse_arrays(std::size_t origins_size, std::size_t directions_size, std::size_t times_size,
                              std::int32_t num_pulses);

// Returns the number of range bins, int((max_range - min_range) /
// range_resolution) + 1 in single precision. Throws std::invalid_argument
// when range_resolution is not positive and finite, the window bounds are
// not finite, max_range is not above min_range or the count exceeds native
// device indexing.
std::int32_t lidar_num_bins(float range_resolution, float min_range, float max_range);

// Checks the settings from which a run derives its buffers and its pulse
// shape (range window as lidar_num_bins, pulse_fwhm_ns positive and finite,
// num_wavelengths positive) and returns the number of range bins. Throws
// std::invalid_argument.
std::int32_t check_lidar_run_parameters(float range_resolution, float min_range, float max_range,
                                        std::int32_t num_wavelengths, float pulse_fwhm_ns);

// Throws std::invalid_argument "LiDAR pulse_energy and sensor_area must be
// finite and not negative" (they scale every return), then "LiDAR
// peak_threshold must be finite and not negative".
void check_lidar_receiver(float pulse_energy, float sensor_area, float peak_threshold);

// Throws std::invalid_argument "pulse_origins contains a non-finite value",
// "pulse_directions contains a non-finite value" or "... a zero direction",
// "LiDAR beam_half_angle_rad must be finite" or "... must lie in [0, pi/2)":
// each reaches every sub-ray of its beams. Returns true when every direction
// is unit as given (require_normalisable_directions).
bool check_lidar_beams(std::span<const float> origins, std::span<const float> directions, float beam_half_angle_rad);

// Throws std::invalid_argument "LiDAR beam_samples_per_dim must be positive"
// or "LiDAR max_returns_per_pulse must be positive": a waveform run of no
// beam sample or no return finds nothing. Direct mode reads neither.
void check_lidar_counts(std::int32_t beam_samples_per_dim, std::int32_t max_returns_per_pulse, bool direct_mode);

// Throws std::invalid_argument "LiDAR num_wavelengths (N) exceeds the
// scene's band count (B)": channels past the scene's bands would read no
// spectral values and come back as zero waveforms.
void check_lidar_wavelength_count(std::int32_t num_wavelengths, std::int32_t scene_bands);

// Returns request with unit pulse directions, which a run traces and places
// its returns along: the caller's array where each direction is unit to
// float precision, else storage, filled with their unit vectors
// (orvik::unit_directions). After check(request); directions_unit is what
// check set it to (true: the array is kept without a second scan).
LidarRequest with_unit_directions(const LidarRequest& request, std::vector<float>& storage,
                                  bool directions_unit = false);

// Checks a request with a pulse timeline before any work: the timeline's
// errors for no pulse or a non-finite time, then those of
// check_lidar_run_parameters, check_lidar_receiver, check_lidar_beams and
// check_lidar_counts.
// Returns the number of range bins; sets directions_unit to whether every
// pulse direction is unit as given (check_lidar_beams).
std::int32_t check(const LidarRequest& request, bool& directions_unit);
std::int32_t check(const LidarRequest& request);

// Returns num_pulses x num_bins x num_wavelengths, the float count of a
// waveform; throws std::overflow_error "LiDAR waveform size overflows size_t"
// when it does not fit, std::invalid_argument for a negative count.
std::size_t lidar_waveform_size(std::int32_t num_pulses, std::int32_t num_bins, std::int32_t num_wavelengths);

}  // namespace orvik
