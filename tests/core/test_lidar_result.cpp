// LiDAR request checks.
#include "core/lidar_result.h"
#include "core/array_dimensions.h"

#include "tests/support/expect_error.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using orvik::test::expect_error;

TEST(LidarRequest, DefaultWindowHas667Bins) {
    // The three range defaults are themselves under test here: a changed default window or
    // resolution shows up as a different bin count.
    const orvik::LidarRequest r;
    // 100 / 0.15f = 666.67 in single precision, truncated, plus one.
    EXPECT_EQ(orvik::lidar_num_bins(r.range_resolution, r.min_range, r.max_range), 667);
    // A window narrower than one bin still has one bin.
    EXPECT_EQ(orvik::lidar_num_bins(1.0f, 5.0f, 5.5f), 1);
}

TEST(LidarRequest, UndefinedRunParametersAreRefused) {
    constexpr float nan = std::numeric_limits<float>::quiet_NaN();
    constexpr float inf = std::numeric_limits<float>::infinity();
    // Each row spoils one condition and keeps the other parameters valid, so the expected message
    // identifies the check that has to fire. Equal range limits (10 to 10) are refused just like
    // reversed ones, since the window must have a positive width.
    const struct {
        float resolution, min_range, max_range;
        std::int32_t wavelengths;
        float fwhm_ns;
        const char* message;
    } cases[] = {
        {0.0f, 0.0f, 100.0f, 1, 4.0f, "LiDAR range_resolution must be positive and finite"},
        {-0.15f, 0.0f, 100.0f, 1, 4.0f, "LiDAR range_resolution must be positive and finite"},
        {nan, 0.0f, 100.0f, 1, 4.0f, "LiDAR range_resolution must be positive and finite"},
        {inf, 0.0f, 100.0f, 1, 4.0f, "LiDAR range_resolution must be positive and finite"},
        {0.15f, 0.0f, inf, 1, 4.0f, "LiDAR min_range and max_range must be finite"},
        {0.15f, nan, 100.0f, 1, 4.0f, "LiDAR min_range and max_range must be finite"},
        {0.15f, 10.0f, 10.0f, 1, 4.0f, "LiDAR max_range must be greater than min_range"},
        {0.15f, 10.0f, 5.0f, 1, 4.0f, "LiDAR max_range must be greater than min_range"},
        // 1e9 m in 1e-3 m bins is 1e12 bins, beyond 32-bit indexing.
        {1e-3f, 0.0f, 1e9f, 1, 4.0f, "LiDAR range bin count exceeds native device indexing"},
        {0.15f, 0.0f, 100.0f, 1, 0.0f, "LiDAR pulse_fwhm_ns must be positive and finite"},
        {0.15f, 0.0f, 100.0f, 1, -4.0f, "LiDAR pulse_fwhm_ns must be positive and finite"},
        {0.15f, 0.0f, 100.0f, 0, 4.0f, "LiDAR num_wavelengths must be positive"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        expect_error<std::invalid_argument>(
            [&] {
                orvik::check_lidar_run_parameters(c.resolution, c.min_range, c.max_range, c.wavelengths, c.fwhm_ns);
            },
            c.message);
    }
    // Valid parameters return the range bin count. The 3 wavelengths do not enter it; they
    // multiply the waveform size instead.
    EXPECT_EQ(orvik::check_lidar_run_parameters(0.15f, 0.0f, 100.0f, 3, 4.0f), 667);
}

TEST(LidarRequest, WaveformSizeOverflowIsRefused) {
    // Pulses times bins times wavelengths: 2 * 667 * 3 = 4002.
    EXPECT_EQ(orvik::lidar_waveform_size(2, 667, 3), 4002u);
    constexpr std::int32_t big = std::numeric_limits<std::int32_t>::max();
    // The product of two such factors, about 2^62, still fits a 64-bit size_t, so it is the third
    // factor that overflows and the check has to cover the whole product.
    if (sizeof(std::size_t) == 8) {
        // 2^31 cubed is 2^93, beyond 64 bits.
        expect_error<std::overflow_error>([&] { orvik::lidar_waveform_size(big, big, big); },
                                          "LiDAR waveform size overflows size_t");
    }
}

TEST(LidarRequest, PulseArrayChecks) {
    // The shape of a two-dimensional array with 4 rows of 3 values, which is refused where a flat
    // array is expected.
    const std::int64_t rows[] = {4, 3};
    expect_error<std::invalid_argument>(
        [&] { orvik::check_array_dimensions(rows, 1, "pulse_origins", "(3 * num_pulses,)"); },
        "array has incorrect number of dimensions: 2; expected 1: pulse_origins must have shape (3 * num_pulses,), "
        "got shape (4, 3)");
    // Only the first extent is passed, so the shape is (4) and has one dimension. It is accepted
    // although 4 is no multiple of 3: this check looks at the number of dimensions, and the value
    // counts are left to check_lidar_pulse_arrays.
    orvik::check_array_dimensions(std::span(rows, 1), 1, "pulse_origins", "(3 * num_pulses,)");
    const std::string flat = "pulse_origins and pulse_directions must be flat arrays with num_pulses * 3 values: ";
    const std::string times = "pulse_times must have num_pulses values: ";
    // The largest size_t takes the place of a value count to mark an array that is not
    // one-dimensional. The message then says so instead of printing the number.
    constexpr std::size_t not_flat = static_cast<std::size_t>(-1);
    // Origins and directions need 3 values per pulse, times need 1: two pulses take 6, 6 and 2.
    // Zero pulses with empty arrays are valid, but a count of -1 is refused even when the arrays
    // are empty, with the message about origins.
    const struct {
        std::size_t origins, directions, times;
        std::int32_t num_pulses;
        std::string message;  // empty: accepted
    } cases[] = {
        {6, 6, 2, 2, ""},
        {0, 0, 0, 0, ""},
        {5, 6, 2, 2, flat + "pulse_origins has 5 values, num_pulses = 2"},
        {6, 5, 2, 2, flat + "pulse_directions has 5 values, num_pulses = 2"},
        {6, not_flat, 2, 2, flat + "pulse_directions is not one-dimensional, num_pulses = 2"},
        {6, 6, 1, 2, times + "pulse_times has 1 values, num_pulses = 2"},
        {6, 6, 3, 2, times + "pulse_times has 3 values, num_pulses = 2"},
        {0, 0, 0, -1, flat + "pulse_origins has 0 values, num_pulses = -1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.origins) + "/" + std::to_string(c.directions) + "/" + std::to_string(c.times));
        // An accepted row is called directly, so an unexpected exception fails the test.
        if (c.message.empty()) {
            orvik::check_lidar_pulse_arrays(c.origins, c.directions, c.times, c.num_pulses);
        } else {
            expect_error<std::invalid_argument>(
                [&] { orvik::check_lidar_pulse_arrays(c.origins, c.directions, c.times, c.num_pulses); }, c.message);
        }
    }
}

}  // namespace
