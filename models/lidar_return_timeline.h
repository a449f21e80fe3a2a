// Transient return timeline of the time-resolved active (LiDAR) integrator:
// the emission and arrival time of every return, and an order-independent
// summary that LiDAR results carry.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <vector>

namespace orvik {

// One LiDAR return, 8 consecutive floats: position x, y, z (m), intensity,
// return number (from 1), returns of the pulse, range from the pulse origin
// (m) and the index of the pulse, an integer held in a float.
struct LidarReturnPoint {
    float x, y, z;
    float intensity;
    float return_number;
    float returns_of_pulse;
    float range_m;
    float pulse_index;
};
static_assert(sizeof(LidarReturnPoint) == 32, "LidarReturnPoint is 8 floats");

inline constexpr int kLidarReturnColumns = 8;

// Speed of light in vacuum, m/s.
inline constexpr double kSpeedOfLightMetresPerSecond = 299792458.0;

// Summary of a timeline; all zero when there are no returns. Times in seconds.
struct TransientTimelineSummary {
    std::uint64_t num_returns = 0;
    double min_emission_seconds = 0.0;
    double max_emission_seconds = 0.0;
    double min_arrival_seconds = 0.0;
    double max_arrival_seconds = 0.0;
    std::uint64_t identity_xor = 0;  // XOR of a hash of every (arrival, emission) pair
};
static_assert(sizeof(TransientTimelineSummary) == 48, "TransientTimelineSummary is a 48-byte record");

// Emission and arrival time (s) of every return, in return order.
class TransientReturnTimeline {
public:
    // Checks the pulse times and every return as summarize_transient_timeline.
    TransientReturnTimeline(std::vector<float> points, const double* times, int count);
    ~TransientReturnTimeline();

    const std::vector<double>& emission_seconds() const { return emission_seconds_; }
    const std::vector<double>& arrival_seconds() const { return arrival_seconds_; }

private:
    std::vector<double> emission_seconds_;
    std::vector<double> arrival_seconds_;
};

namespace integrator {

// SplitMix64 output finaliser; returns the mixed 64-bit value.
std::uint64_t splitmix64_mix(std::uint64_t x);

// Returns normally when there is at least one pulse time and every time is
// finite; else throws std::invalid_argument.
void validate_transient_pulse_times(const double* times, int count);

// The summary of the returns in points (8 floats each) against the pulse
// emission times (s). Throws std::invalid_argument for bad pulse times or a
// float count that is not a multiple of 8, std::runtime_error for a return
// with an invalid range or pulse index.
TransientTimelineSummary summarize_transient_timeline(const std::vector<float>& points, const double* times, int count);

// _compile_lidar_return_timeline(points, pulse_times): returns
// {"emission_times", "arrival_times" (float64, s), "summary" (dict)}.
// Throws std::invalid_argument for arrays of the wrong shape.
pybind11::dict compile_lidar_return_timeline(
    const pybind11::array_t<float, pybind11::array::c_style | pybind11::array::forcecast>& points,
    const pybind11::array_t<double, pybind11::array::c_style | pybind11::array::forcecast>& pulse_times);

}  // namespace integrator
}  // namespace orvik
