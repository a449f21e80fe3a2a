/*
 * Checks how LiDAR return records are placed on a time axis, and the small classifiers that turn
 * trace outcomes into event codes. A record is eight floats ending in range and pulse index; the
 * index picks an emission time from the pulse table, and the range adds the light's travel there
 * and back. The per-return timeline and the summary must refuse the same bad records. A summary
 * holds a count, extremes and an XOR identity, and summaries of parts can be merged. Malformed
 * arrays raise invalid_argument, bad values inside a record runtime_error.
 */
#include "models/lidar_event_classifiers.h"
#include "models/lidar_return_timeline.h"

#include "tests/support/expect_error.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using orvik::integrator::summarize_transient_timeline;

// The first six columns are the same in each record, so two records differ only in range and pulse
// index.
std::vector<float> return_record(float range_m, float pulse_index) { return {0, 0, 0, 1, 1, 1, range_m, pulse_index}; }

using orvik::test::expect_error;

TEST(TransientTimeline, SplitMix64FinaliserMatchesTheReferenceSequence) {
    // SplitMix64 seeded with 0 outputs mix(0x9E3779B97F4A7C15) = 0xE220A8397B1DCDAF first.
    EXPECT_EQ(orvik::integrator::splitmix64_mix(0x9E3779B97F4A7C15ull), 0xE220A8397B1DCDAFull);
}

TEST(TransientTimeline, ArrivalAddsTheTwoWayLightTime) {
    const double times[] = {0.5, 2.0};
    const orvik::TransientReturnTimeline timeline(return_record(149.896229f, 1.0f), times, 2);
    ASSERT_EQ(timeline.emission_seconds().size(), 1u);
    // Pulse indices count from 0, so index 1 selects the second time, 2.0 s.
    EXPECT_EQ(timeline.emission_seconds()[0], 2.0);
    // The range is widened from float to double before the arithmetic. The comparison is exact, so
    // even a change in the order of operations could shift the last bit and fail it.
    EXPECT_EQ(timeline.arrival_seconds()[0], static_cast<double>(149.896229f) * 2.0 / 299792458.0 + 2.0);
    // Light covers twice 149.896229 m in 1 microsecond. Rounding the range to float costs at most
    // 7.6e-6 m, or about 5e-14 s for the round trip, which the 1e-13 slack covers.
    EXPECT_NEAR(timeline.arrival_seconds()[0] - 2.0, 1.0e-6, 1e-13);
}

TEST(TransientTimeline, PulseTimelineAndRecordLayoutAreInvalidArguments) {
    const double times[] = {0.0, std::nan("")};
    expect_error<std::invalid_argument>([&] { orvik::integrator::validate_transient_pulse_times(times, 0); },
                                        "transient timeline requires a non-empty pulse timeline");
    expect_error<std::invalid_argument>([&] { orvik::integrator::validate_transient_pulse_times(nullptr, 1); },
                                        "transient timeline requires a non-empty pulse timeline");
    // There are no returns here, so the NaN is only found if the whole pulse table is checked, not
    // just the entries that returns use.
    expect_error<std::invalid_argument>([&] { summarize_transient_timeline({}, times, 2); },
                                        "transient pulse emission times must be finite");
    // A count of 1 keeps the NaN at index 1 out of the table, which leaves the seven-float record
    // as the only fault.
    expect_error<std::invalid_argument>([&] { summarize_transient_timeline(std::vector<float>(7), times, 1); },
                                        "transient timeline requires 8-column LiDAR return records");
}

// The row with points {5, 7} and times {0} is wrong in both arrays and must report the points.
// Zero points are accepted, zero pulse times are not.
TEST(TransientTimeline, ArrayShapesAreCheckedPointsFirst) {
    using Shape = std::vector<std::int64_t>;
    // The sum is formed in 64 bits because it would overflow an int. The table accepts the largest
    // int itself and refuses this value, one above it.
    const std::int64_t too_many = std::int64_t{std::numeric_limits<int>::max()} + 1;
    const struct {
        Shape points, times;
        const char* message;  // nullptr: accepted
    } cases[] = {
        {{0, 8}, {1}, nullptr},
        {{5, 8}, {std::numeric_limits<int>::max()}, nullptr},
        {{5, 7}, {0}, "points must be a contiguous float32 [N, 8] array"},
        {{40}, {1}, "points must be a contiguous float32 [N, 8] array"},
        {{5, 8, 1}, {1}, "points must be a contiguous float32 [N, 8] array"},
        {{5, 8}, {0}, "pulse_times must be a non-empty float64 [N] array"},
        {{5, 8}, {1, 1}, "pulse_times must be a non-empty float64 [N] array"},
        {{5, 8}, {}, "pulse_times must be a non-empty float64 [N] array"},
        {{5, 8}, {too_many}, "pulse_times exceeds native device indexing"},
    };
    for (const auto& c : cases) {
        const auto check = [&] { orvik::integrator::check_return_timeline_shapes(c.points, c.times); };
        if (c.message == nullptr) {
            EXPECT_NO_THROW(check());
        } else {
            expect_error<std::invalid_argument>(check, c.message);
        }
    }
}

// With three pulses the valid indices are the whole numbers 0 to 2. 2.5 is not whole, 3 is one
// past the end, and -0.5 must be refused before a conversion to int could truncate it to 0.
TEST(TransientTimeline, InvalidReturnsAreRuntimeErrors) {
    const double times[] = {0.0, 1.0, 2.0};
    static constexpr float inf = std::numeric_limits<float>::infinity();
    const struct {
        float range_m;
        float pulse;
        const char* message;
    } cases[] = {
        {1.0f, 2.5f, "native LiDAR return contains an invalid pulse_index"},
        {1.0f, 3.0f, "native LiDAR return contains an invalid pulse_index"},
        {1.0f, -1.0f, "native LiDAR return contains an invalid pulse_index"},
        {1.0f, -0.5f, "native LiDAR return contains an invalid pulse_index"},
        // Beyond the int range: must be refused, not converted (undefined behaviour).
        {1.0f, 1e20f, "native LiDAR return contains an invalid pulse_index"},
        {1.0f, 3e9f, "native LiDAR return contains an invalid pulse_index"},
        {1.0f, std::nanf(""), "native LiDAR return contains an invalid pulse_index"},
        {-1.0f, 0.0f, "native LiDAR return contains an invalid range"},
        {inf, 0.0f, "native LiDAR return contains an invalid range"},
        // A non-finite index is reported before a bad range.
        {-1.0f, inf, "native LiDAR return contains an invalid pulse_index"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pulse);
        expect_error<std::runtime_error>(
            [&] { summarize_transient_timeline(return_record(c.range_m, c.pulse), times, 3); }, c.message);
        // The constructor does the checking, so building a temporary is enough to raise the error.
        expect_error<std::runtime_error>(
            [&] { orvik::TransientReturnTimeline(return_record(c.range_m, c.pulse), times, 3); }, c.message);
    }
}

TEST(TransientTimeline, SummaryExtremesAndOrderIndependentIdentity) {
    const double times[] = {1.0, 3.0};
    // A range of 0 makes arrival equal emission, so the extremes compare exactly: pulse 1 gives
    // 3.0 and pulse 0 gives 1.0.
    std::vector<float> ab = return_record(0.0f, 1.0f);
    const std::vector<float> b = return_record(-0.0f, 0.0f);  // negative zero range is accepted
    ab.insert(ab.end(), b.begin(), b.end());
    const auto s = summarize_transient_timeline(ab, times, 2);
    EXPECT_EQ(s.num_returns, 2u);
    EXPECT_EQ(s.min_emission_seconds, 1.0);
    EXPECT_EQ(s.max_emission_seconds, 3.0);
    EXPECT_EQ(s.min_arrival_seconds, 1.0);
    EXPECT_EQ(s.max_arrival_seconds, 3.0);

    std::vector<float> ba = b;
    const std::vector<float> a = return_record(0.0f, 1.0f);
    ba.insert(ba.end(), a.begin(), a.end());
    // XOR gives the same result in any order, so an identity that mixed in a record's position
    // would fail here.
    EXPECT_EQ(summarize_transient_timeline(ba, times, 2).identity_xor, s.identity_xor);

    const auto empty = summarize_transient_timeline({}, times, 2);
    EXPECT_EQ(empty.num_returns, 0u);
    EXPECT_EQ(empty.identity_xor, 0u);
    // An empty summary reports 0, not the infinity or largest value a running minimum might start
    // from.
    EXPECT_EQ(empty.min_arrival_seconds, 0.0);

    // Summaries of parts merge into the whole's, whatever the order; an
    // empty part's zeros must not pull the extremes towards 0.
    using orvik::integrator::merge_transient_timeline_summaries;
    const auto sa = summarize_transient_timeline(a, times, 2);
    const auto sb = summarize_transient_timeline(b, times, 2);
    // The four merges cover both orders of the parts, then an empty summary on the left and one on
    // the right.
    for (const auto& merged : {merge_transient_timeline_summaries(sa, sb), merge_transient_timeline_summaries(sb, sa),
                               merge_transient_timeline_summaries(empty, merge_transient_timeline_summaries(sb, sa)),
                               merge_transient_timeline_summaries(merge_transient_timeline_summaries(sa, empty), sb)}) {
        EXPECT_EQ(merged.num_returns, s.num_returns);
        EXPECT_EQ(merged.min_emission_seconds, s.min_emission_seconds);
        EXPECT_EQ(merged.max_emission_seconds, s.max_emission_seconds);
        EXPECT_EQ(merged.min_arrival_seconds, s.min_arrival_seconds);
        EXPECT_EQ(merged.max_arrival_seconds, s.max_arrival_seconds);
        EXPECT_EQ(merged.identity_xor, s.identity_xor);
    }
}

TEST(LidarEventClassifiers, CodesOfTheIntegrator) {
    using namespace orvik::integrator;
    const float nan = std::nanf("");
    // In each of the three classifiers a false first argument gives 0, even beside values that
    // would otherwise earn a higher code.
    EXPECT_EQ(classify_lidar_trace_event(false, true), 0);
    EXPECT_EQ(classify_lidar_trace_event(true, true), 1);
    EXPECT_EQ(classify_lidar_trace_event(true, false), 2);
    EXPECT_EQ(classify_lidar_surface_event(false, 1.0f), 0);
    EXPECT_EQ(classify_lidar_surface_event(true, -0.5f), 2);
    // The limit of 1e-6 belongs to the upper side: 9.9e-7 gives 2 and 1e-6 itself gives 3.
    EXPECT_EQ(classify_lidar_surface_event(true, 9.9e-7f), 2);
    EXPECT_EQ(classify_lidar_surface_event(true, 1e-6f), 3);
    // NaN compares false with the limit, so "value < limit" does not hold and the code is 3.
    // Rewriting the check as "not value >= limit" would turn it into 2.
    EXPECT_EQ(classify_lidar_surface_event(true, nan), 3);
    EXPECT_EQ(classify_lidar_volume_event(false, 1.0f, 1.0f), 0);
    EXPECT_EQ(classify_lidar_volume_event(true, 0.0f, 1.0f), 2);
    EXPECT_EQ(classify_lidar_volume_event(true, 1.0f, 0.0f), 3);
    EXPECT_EQ(classify_lidar_volume_event(true, 1.0f, 1.0f), 4);
    // NaN does not count as zero: it passes its own check and leaves the result to the next
    // argument, so NaN with 0 gives 3 and NaN with NaN gives 4.
    EXPECT_EQ(classify_lidar_volume_event(true, nan, 0.0f), 3);
    EXPECT_EQ(classify_lidar_volume_event(true, nan, nan), 4);
}

}  // namespace
