/*
 * Turns LiDAR return records into emission and arrival times, which are either stored per return
 * by the timeline class or folded into a summary. Both paths convert records through return_time,
 * so they accept and refuse the same input. Pulse times have to be validated before that, because
 * return_time checks the record but not the emission time it looks up. Summaries of separate parts
 * can then be merged without going back to the records.
 */
#include "models/lidar_return_timeline.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "core/shading/pcg32.h"

namespace orvik {

namespace {

struct ReturnTime {
    double emission;
    double arrival;
};

// The callers step through whole records, so a trailing partial one would be dropped silently by
// their division. An empty span passes.
void check_record_layout(std::span<const float> points) {
    if (points.size() % kLidarReturnColumns != 0) {
        throw std::invalid_argument("transient timeline requires 8-column LiDAR return records");
    }
}

// Emission and arrival of return i; throws std::runtime_error for a bad record.
ReturnTime return_time(const float* record, const double* times, int count) {
    // Columns 6 and 7 are range_m and pulse_index of LidarReturnPoint.
    const float range = record[6];
    const float pulse = record[7];
    if (!std::isfinite(pulse)) throw std::runtime_error("native LiDAR return contains an invalid pulse_index");
    if (!std::isfinite(range) || range < 0.0f) {
        throw std::runtime_error("native LiDAR return contains an invalid range");
    }
    // Bound the value before converting it: a float beyond the int range would
    // make the conversion undefined.
    if (!(pulse >= 0.0f) || !(static_cast<double>(pulse) < static_cast<double>(count))) {
        throw std::runtime_error("native LiDAR return contains an invalid pulse_index");
    }
    // The bound above is tested in double because INT_MAX rounds up to 2^31 as a float and would
    // admit an index that no int holds. The cast truncates, so an index of 3.5 becomes 3, differs
    // when converted back and is refused.
    const int k = static_cast<int>(pulse);
    if (static_cast<float>(k) != pulse) throw std::runtime_error("native LiDAR return contains an invalid pulse_index");
    ReturnTime t;
    t.emission = times[k];
    // The range is one way, hence the factor 2: a return at 150 m arrives about 1.0007
    // microseconds after emission.
    t.arrival = static_cast<double>(range) * 2.0 / kSpeedOfLightMetresPerSecond + t.emission;
    return t;
}

// std::fmin and std::fmax of times that are never NaN, without a libm call
// per return: a < b ? a : b is what they give there, ties included.
double min_time(double a, double b) { return a < b ? a : b; }
double max_time(double a, double b) { return a > b ? a : b; }

// Copying the bytes avoids the undefined behaviour of reading a double through an integer pointer.
// Values that compare equal but differ in bits, such as 0.0 and -0.0, hash differently.
std::uint64_t double_bits(double x) {
    std::uint64_t bits;
    std::memcpy(&bits, &x, sizeof(bits));
    return bits;
}

}  // namespace

// Only the two time arrays are kept, so times need not outlive the constructor. A bad record
// throws and no timeline is created.
TransientReturnTimeline::TransientReturnTimeline(std::vector<float> points, const double* times, int count) {
    integrator::validate_transient_pulse_times(times, count);
    check_record_layout(points);
    const std::size_t n = points.size() / kLidarReturnColumns;
    emission_seconds_.resize(n);
    arrival_seconds_.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
        const ReturnTime t = return_time(points.data() + i * kLidarReturnColumns, times, count);
        emission_seconds_[i] = t.emission;
        arrival_seconds_[i] = t.arrival;
    }
}

TransientReturnTimeline::~TransientReturnTimeline() = default;

namespace integrator {

// The qualifier is needed: unqualified, the name would find this function itself and recurse
// without end.
std::uint64_t splitmix64_mix(std::uint64_t x) { return orvik::splitmix64_mix(x); }

void validate_transient_pulse_times(const double* times, int count) {
    if (count <= 0 || times == nullptr) {
        throw std::invalid_argument("transient timeline requires a non-empty pulse timeline");
    }
    for (int i = 0; i < count; ++i) {
        if (!std::isfinite(times[i])) throw std::invalid_argument("transient pulse emission times must be finite");
    }
}

TransientTimelineSummary summarize_transient_timeline(std::span<const float> points, const double* times, int count) {
    validate_transient_pulse_times(times, count);
    return summarize_transient_returns(points, times, count);
}

// Relies on the caller having validated times and count, which lets several batches share one
// check.
TransientTimelineSummary summarize_transient_returns(std::span<const float> points, const double* times, int count) {
    check_record_layout(points);
    const std::size_t n = points.size() / kLidarReturnColumns;
    TransientTimelineSummary s;
    s.num_returns = n;
    // Leaves before the infinities are set, so an empty summary stays all zero.
    if (n == 0) return s;
    constexpr double inf = std::numeric_limits<double>::infinity();
    s.min_emission_seconds = inf;
    s.min_arrival_seconds = inf;
    s.max_emission_seconds = -inf;
    s.max_arrival_seconds = -inf;
    // The arrival is mixed before the emission is XORed in, so the hash depends on which time is
    // which. Two identical pairs cancel in identity_xor but still count in num_returns.
    for (std::size_t i = 0; i < n; ++i) {
        const ReturnTime t = return_time(points.data() + i * kLidarReturnColumns, times, count);
        s.min_emission_seconds = min_time(s.min_emission_seconds, t.emission);
        s.max_emission_seconds = max_time(s.max_emission_seconds, t.emission);
        s.min_arrival_seconds = min_time(s.min_arrival_seconds, t.arrival);
        s.max_arrival_seconds = max_time(s.max_arrival_seconds, t.arrival);
        // XOR makes the identity independent of the return order.
        s.identity_xor ^= splitmix64_mix(splitmix64_mix(double_bits(t.arrival)) ^ double_bits(t.emission));
    }
    return s;
}

TransientTimelineSummary merge_transient_timeline_summaries(const TransientTimelineSummary& a,
                                                            const TransientTimelineSummary& b) {
    // An empty summary holds zeros, not the identities of min and max.
    if (a.num_returns == 0) return b;
    // Otherwise the zeros of an empty b would pull a minimum of 5 s down to 0.
    if (b.num_returns == 0) return a;
    TransientTimelineSummary s;
    // Sum, minimum, maximum and XOR do not depend on grouping, so merged parts equal a single
    // pass.
    s.num_returns = a.num_returns + b.num_returns;
    s.min_emission_seconds = std::fmin(a.min_emission_seconds, b.min_emission_seconds);
    s.max_emission_seconds = std::fmax(a.max_emission_seconds, b.max_emission_seconds);
    s.min_arrival_seconds = std::fmin(a.min_arrival_seconds, b.min_arrival_seconds);
    s.max_arrival_seconds = std::fmax(a.max_arrival_seconds, b.max_arrival_seconds);
    s.identity_xor = a.identity_xor ^ b.identity_xor;
    return s;
}

void check_return_timeline_shapes(std::span<const std::int64_t> points_shape,
                                  std::span<const std::int64_t> pulse_times_shape) {
    // The rank is tested first, so the second dimension is read only when it exists. N = 0 is
    // accepted for returns, but not for pulse times.
    if (points_shape.size() != 2 || points_shape[1] != kLidarReturnColumns) {
        throw std::invalid_argument("points must be a contiguous float32 [N, 8] array");
    }
    if (pulse_times_shape.size() != 1 || pulse_times_shape[0] < 1) {
        throw std::invalid_argument("pulse_times must be a non-empty float64 [N] array");
    }
    // Pulse indices are 32-bit throughout the LiDAR code.
    if (pulse_times_shape[0] > std::numeric_limits<int>::max()) {
        throw std::invalid_argument("pulse_times exceeds native device indexing");
    }
}

}  // namespace integrator
}  // namespace orvik
