// Transient return timeline of the time-resolved active (LiDAR) integrator:
// the emission and arrival time of every return, and an order-independent
// summary that LiDAR results carry.
#pragma once

#include <cstdint>
#include <span>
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
TransientTimelineSummary summarize_transient_timeline(std::span<const float> points, const double* times, int count);

// The summary of the returns in points against pulse times already checked
// by validate_transient_pulse_times; the errors of
// summarize_transient_timeline for the records.
TransientTimelineSummary summarize_transient_returns(std::span<const float> points, const double* times, int count);

// The summary of the returns of a and b together (either may be empty):
// summaries of the parts of a timeline merge into that of the whole, in any
// order.
TransientTimelineSummary merge_transient_timeline_summaries(const TransientTimelineSummary& a,
                                                            const TransientTimelineSummary& b);

// Checks the shapes of the returns ([N, 8]) and of the pulse times (at
// least one, at most INT_MAX); throws std::invalid_argument naming the first
// bad argument, points before pulse_times.
void check_return_timeline_shapes(std::span<const std::int64_t> points_shape,
                                  std::span<const std::int64_t> pulse_times_shape);

}  // namespace integrator
}  // namespace orvik
