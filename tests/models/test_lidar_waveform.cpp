// Waveform post-processing: pulse kernel, convolution and peak extraction.
#include "models/lidar_waveform.h"
#include "tests/support/expect_error.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numeric>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using orvik::LidarPulseKernel;
using orvik::LidarResult;
using orvik::make_lidar_pulse_kernel;

using orvik::test::expect_error;

// One pulse from the origin along +z; waveform of one wavelength.
LidarResult one_pulse_waveform(std::vector<float> bins) {
    LidarResult r;
    r.waveform.assign(bins.begin(), bins.end());
    return r;
}

// Runs the extraction for one pulse and one wavelength with a window starting at 0.5 m and bins of
// 0.25 m. The origin has three different nonzero coordinates, so a dropped or swapped one shows in
// the points.
std::vector<float> extract(const LidarResult& r, int num_bins, float threshold, int max_returns) {
    const float origin[3] = {1.0f, 2.0f, 3.0f};
    const float direction[3] = {0.0f, 0.0f, 2.0f};  // not unit: used as given
    std::vector<float> points;
    orvik::extract_lidar_points(r, origin, direction, 1, num_bins, 1, 0.5f, 0.25f, threshold, max_returns, points);
    return points;
}

TEST(LidarPulseKernel, DefaultPulseOnDefaultBins) {
    // 4 ns FWHM: sigma = 4 * 0.29979247 / 2 / 2.3548 = 0.25461 m; 3 sigma spans
    // 5.09 bins of 0.15 m, so half_width = 6 and 13 taps.
    const LidarPulseKernel k = make_lidar_pulse_kernel(4.0f, 0.15f);
    EXPECT_NEAR(k.sigma, 0.254612f, 1e-5f);
    EXPECT_EQ(k.half_width, 6);
    // The tap count is 2 * half_width + 1. Stopping here on a mismatch keeps the indexing below in
    // bounds.
    ASSERT_EQ(k.taps.size(), 13u);
    // Taps are normalised to a sum of 1, which is what lets the convolution keep the energy of an
    // echo.
    EXPECT_NEAR(std::accumulate(k.taps.begin(), k.taps.end(), 0.0), 1.0, 1e-6);
    for (int i = 0; i < 6; ++i) EXPECT_FLOAT_EQ(k.taps[i], k.taps[12 - i]);  // symmetric
    EXPECT_GT(k.taps[6], k.taps[5]);
}

TEST(LidarPulseKernel, BinsWiderThanThreeSigmaGiveThreeTaps) {
    // sigma = 0.2546 m; bins of 1 m exceed 3 sigma, so half_width is 1.
    const LidarPulseKernel k = make_lidar_pulse_kernel(4.0f, 1.0f);
    // 3 sigma is 0.764 m, less than one bin, and rounds up to 1, so the kernel still has a
    // neighbour on each side.
    EXPECT_EQ(k.half_width, 1);
    ASSERT_EQ(k.taps.size(), 3u);
    // exp(-0.5 / 0.2546^2) = 4.46e-4 at the side taps.
    EXPECT_NEAR(k.taps[0], 4.46e-4f, 1e-5f);
}

TEST(LidarPulseKernel, UndefinedWidthsAreRefused) {
    constexpr float nan = std::numeric_limits<float>::quiet_NaN();
    constexpr float inf = std::numeric_limits<float>::infinity();
    // NaN needs its own rows because it compares false with everything, so a plain test for values
    // of zero or less would let it through.
    const struct {
        float fwhm_ns, resolution;
        const char* message;
    } cases[] = {
        {0.0f, 0.15f, "LiDAR pulse_fwhm_ns must be positive and finite"},
        {-1.0f, 0.15f, "LiDAR pulse_fwhm_ns must be positive and finite"},
        {nan, 0.15f, "LiDAR pulse_fwhm_ns must be positive and finite"},
        {inf, 0.15f, "LiDAR pulse_fwhm_ns must be positive and finite"},
        {4.0f, 0.0f, "LiDAR range_resolution must be positive and finite"},
        {4.0f, -0.15f, "LiDAR range_resolution must be positive and finite"},
        {4.0f, nan, "LiDAR range_resolution must be positive and finite"},
        // 3 sigma / 1e-12 m is far beyond 32-bit tap indices.
        {4.0f, 1e-12f, "LiDAR pulse kernel exceeds native device indexing"},
    };
    for (const auto& c : cases) {
        // std::to_string prints six decimals, so the 1e-12 row is traced as 0.000000 m, like the
        // zero row; the expected message tells them apart.
        SCOPED_TRACE(std::to_string(c.fwhm_ns) + " ns, " + std::to_string(c.resolution) + " m");
        expect_error<std::invalid_argument>([&] { make_lidar_pulse_kernel(c.fwhm_ns, c.resolution); }, c.message);
    }
}

TEST(LidarWaveformConvolution, SpreadsAnImpulseAndKeepsItsEnergy) {
    // Two pulses, 40 bins, two wavelengths; an impulse per pulse and wavelength.
    const LidarPulseKernel k = make_lidar_pulse_kernel(4.0f, 0.15f);
    const int pulses = 2, bins = 40, waves = 2;
    // Values are ordered by pulse, then bin, then wavelength: index (p * bins + j) * waves + w.
    // The second impulse is thus at (40 + 10) * 2 + 1 = 101.
    std::vector<float> wf(pulses * bins * waves, 0.0f);
    // With half_width 6 the impulses spread over bins 14 to 26 and 4 to 16. Both stay inside the
    // 40 bins, so no energy is lost at an edge and the full sums can be expected.
    wf[(0 * bins + 20) * waves + 0] = 2.0f;
    wf[(1 * bins + 10) * waves + 1] = 1.0f;
    orvik::convolve_lidar_waveform(wf, pulses, bins, waves, k);
    double sum0 = 0, sum1 = 0;
    for (int j = 0; j < bins; ++j) {
        sum0 += wf[(0 * bins + j) * waves + 0];
        sum1 += wf[(1 * bins + j) * waves + 1];
        EXPECT_EQ(wf[(0 * bins + j) * waves + 1], 0.0f);  // wavelengths stay apart
        EXPECT_EQ(wf[(1 * bins + j) * waves + 0], 0.0f);
    }
    EXPECT_NEAR(sum0, 2.0, 1e-6);
    EXPECT_NEAR(sum1, 1.0, 1e-6);
    // Tap 0 lands at bin 20 - 6 = 14, scaled by the impulse height of 2.
    for (int i = 0; i < 13; ++i) EXPECT_FLOAT_EQ(wf[(0 * bins + 14 + i) * waves], 2.0f * k.taps[i]);
}

TEST(LidarWaveformConvolution, MatchesTheGatheringSumToTheBit) {
    // A waveform of mixed zeros, negative zeros and values over 30 bins and
    // three wavelengths against out[j] = sum_i taps[i] in[j + i - hw] summed
    // in increasing i, the reference form of the convolution.
    const LidarPulseKernel k = make_lidar_pulse_kernel(4.0f, 0.15f);
    const int bins = 30, waves = 3;
    std::vector<float> wf(bins * waves);
    // The test for 4 comes first, so n = 28 gives 0.0 while n = 7 gives -0.0; n = 1 gives 0.37.
    for (int n = 0; n < bins * waves; ++n) wf[n] = (n % 4 == 0) ? 0.0f : (n % 7 == 0 ? -0.0f : 0.37f * (n % 11));
    std::vector<float> expected(wf.size());
    for (int j = 0; j < bins; ++j) {
        for (int w = 0; w < waves; ++w) {
            // Summed in float and in increasing i, because float addition depends on order and
            // precision; a double sum or another order could differ in the last bit.
            float acc = 0.0f;
            for (int i = 0; i <= 2 * k.half_width; ++i) {
                const int src = j + i - k.half_width;
                // Sources outside the waveform are skipped and the remaining taps are not
                // rescaled.
                if (src >= 0 && src < bins) acc += k.taps[i] * wf[src * waves + w];
            }
            expected[j * waves + w] = acc;
        }
    }
    // Overwrites wf in place, so the reference sums above must be finished first.
    orvik::convolve_lidar_waveform(wf, 1, bins, waves, k);
    for (size_t n = 0; n < wf.size(); ++n) EXPECT_EQ(wf[n], expected[n]) << n;
}

TEST(LidarWaveformConvolution, TapsBeyondTheEdgesAreDropped) {
    // An impulse in bin 0 keeps only the centre and right half of the kernel.
    const LidarPulseKernel k = make_lidar_pulse_kernel(4.0f, 0.15f);
    std::vector<float> wf(20, 0.0f);
    wf[0] = 1.0f;
    orvik::convolve_lidar_waveform(wf, 1, 20, 1, k);
    float expected = 0.0f;
    // Taps 6 to 12 are the centre and one side, so the sum stays below 1: energy that falls
    // outside the window is lost, not folded back.
    for (int i = 6; i < 13; ++i) expected += k.taps[i];
    EXPECT_NEAR(std::accumulate(wf.begin(), wf.end(), 0.0f), expected, 1e-6f);
}

TEST(LidarWaveformConvolution, ParallelPathMatchesSerial) {
    // 1024 pulses take the parallel loop; every pulse must equal the
    // single-pulse (serial) convolution of the same waveform.
    const LidarPulseKernel k = make_lidar_pulse_kernel(4.0f, 0.15f);
    const int bins = 50;
    std::vector<float> one(bins);
    for (int j = 0; j < bins; ++j) one[j] = static_cast<float>((j * 7) % 11);
    std::vector<float> many;
    // The copies are taken before one is convolved in place; after that call they would hold a
    // waveform already smoothed once.
    for (int p = 0; p < 1024; ++p) many.insert(many.end(), one.begin(), one.end());
    orvik::convolve_lidar_waveform(one, 1, bins, 1, k);
    orvik::convolve_lidar_waveform(many, 1024, bins, 1, k);
    for (int p = 0; p < 1024; ++p) {
        // Exact equality, with no tolerance: the parallel loop must not change the arithmetic of a
        // pulse.
        ASSERT_TRUE(std::equal(one.begin(), one.end(), many.begin() + p * bins)) << "pulse " << p;
    }
}

// The buffer must hold exactly pulses * bins * waves values; 10 floats are refused for 1 * 11 * 1.
// The kernel arguments are valid, so the error can only come from the length.
TEST(LidarWaveformConvolution, SizeMismatchIsRefused) {
    std::vector<float> wf(10);
    expect_error<std::invalid_argument>(
        [&] { orvik::convolve_lidar_waveform(wf, 1, 11, 1, make_lidar_pulse_kernel(4.0f, 0.15f)); },
        "LiDAR waveform buffer length mismatch");
}

// A peak is an interior bin strictly above both neighbours and strictly above the threshold. That
// rules out the end bins, both bins of a plateau and a peak equal to the threshold. The return
// limit keeps the nearest peaks, not the strongest: with peaks 3, 2 and 4 and a limit of 2, the 4
// is dropped.
TEST(LidarPointExtraction, PeakCasesOfOnePulse) {
    // Range of bin j: 0.5 + (j + 0.5) * 0.25 m; position origin + range * (0, 0, 2).
    const struct {
        const char* name;
        std::vector<float> bins;
        float threshold;
        int max_returns;
        std::vector<int> peak_bins;
    } cases[] = {
        {"single interior peak", {0, 1, 3, 1, 0}, 0.5f, 5, {2}},
        {"maximum in the first bin", {5, 3, 1, 0, 0}, 0.5f, 5, {}},
        {"maximum in the last bin", {0, 0, 1, 3, 5}, 0.5f, 5, {}},
        {"plateau of two equal bins", {0, 2, 2, 0, 0}, 0.5f, 5, {}},
        {"peak equal to the threshold", {0, 1, 2, 1, 0}, 2.0f, 5, {}},
        {"three peaks, two kept, nearest first", {0, 3, 0, 2, 0, 4, 0}, 0.5f, 2, {1, 3}},
        {"three peaks, all kept", {0, 3, 0, 2, 0, 4, 0}, 0.5f, 5, {1, 3, 5}},
        {"no returns wanted", {0, 3, 0}, 0.5f, 0, {}},
        {"negative limit counts as none", {0, 3, 0}, 0.5f, -4, {}},
        {"two bins have no interior", {1, 0}, 0.0f, 5, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<float> points =
            extract(one_pulse_waveform(c.bins), static_cast<int>(c.bins.size()), c.threshold, c.max_returns);
        // Eight floats per point; where no peak is expected this demands an empty result and the
        // loop below does not run.
        ASSERT_EQ(points.size(), c.peak_bins.size() * 8);
        for (size_t k = 0; k < c.peak_bins.size(); ++k) {
            const int j = c.peak_bins[k];
            const float range = (static_cast<float>(j) + 0.5f) * 0.25f + 0.5f;
            // Columns are x, y, z, intensity, return number from 1, returns kept, range and pulse
            // index. For the first case, bin 2 has range 2.5 * 0.25 + 0.5 = 1.125, so the row is
            // 1, 2, 5.25, 3, 1, 1, 1.125, 0. The sixth column counts the peaks kept, so it is 2
            // where three were found and two wanted.
            const float expected[8] = {1.0f,
                                       2.0f,
                                       3.0f + range * 2.0f,
                                       c.bins[j],
                                       static_cast<float>(k + 1),
                                       static_cast<float>(c.peak_bins.size()),
                                       range,
                                       0.0f};
            for (int col = 0; col < 8; ++col) EXPECT_FLOAT_EQ(points[k * 8 + col], expected[col]) << "column " << col;
        }
    }
}

TEST(LidarPointExtraction, WavelengthsAreSummedAndPulsesComeInOrder) {
    // Three pulses, 5 bins, 2 wavelengths; pulse 1 has no return. Pulse
    // origins differ so rows show which pulse they came from.
    const int bins = 5, waves = 2;
    LidarResult r;
    r.waveform.assign(3 * bins * waves, 0.0f);
    // Returns a reference into the waveform, so the assignments below write straight to the pulse,
    // bin and wavelength named.
    auto at = [&](int p, int j, int w) -> float& { return r.waveform[(p * bins + j) * waves + w]; };
    // Alone, 1.0 and 0.5 stay under the threshold of 1.2; their sum of 1.5 passes it and becomes
    // the intensity.
    at(0, 2, 0) = 1.0f;
    at(0, 2, 1) = 0.5f;  // only the sum crosses the threshold below
    at(2, 1, 1) = 2.0f;
    at(2, 3, 0) = 3.0f;
    const float origins[9] = {0, 0, 0, 10, 0, 0, 20, 0, 0};
    const float directions[9] = {0, 0, 1, 0, 0, 1, 0, 0, 1};
    std::vector<float> points = {-1.0f};  // appended to, not replaced
    orvik::extract_lidar_points(r, origins, directions, 3, bins, waves, 0.0f, 1.0f, 1.2f, 5, points);
    ASSERT_EQ(points.size(), 1u + 3 * 8);
    // Skips the value that was in the vector before the call, so row 0 starts at the first
    // appended float.
    const std::vector<float> rows(points.begin() + 1, points.end());
    // The last column goes from 0 to 2: it is the pulse's own index, and a pulse without returns
    // leaves a gap rather than shifting later ones.
    const float expected[3][8] = {
        {0, 0, 2.5f, 1.5f, 1, 1, 2.5f, 0}, {20, 0, 1.5f, 2.0f, 1, 2, 1.5f, 2}, {20, 0, 3.5f, 3.0f, 2, 2, 3.5f, 2}};
    for (int i = 0; i < 3; ++i) {
        for (int col = 0; col < 8; ++col) EXPECT_FLOAT_EQ(rows[i * 8 + col], expected[i][col]) << i << "," << col;
    }
}

TEST(LidarPointExtraction, ParallelPathKeepsPulseOrder) {
    // 1500 pulses (parallel loop) whose peak bin depends on the pulse index.
    const int pulses = 1500, bins = 9;
    LidarResult r;
    r.waveform.assign(pulses * bins, 0.0f);
    std::vector<float> origins(3 * pulses, 0.0f), directions(3 * pulses, 0.0f);
    for (int p = 0; p < pulses; ++p) {
        // Peak bins run from 1 to 7, which are interior bins of 9, so each pulse gives exactly one
        // point and row p belongs to pulse p.
        r.waveform[p * bins + 1 + p % 7] = 1.0f;
        directions[3 * p + 2] = 1.0f;
    }
    std::vector<float> points;
    orvik::extract_lidar_points(r, origins.data(), directions.data(), pulses, bins, 1, 0.0f, 1.0f, 0.0f, 5, points);
    ASSERT_EQ(points.size(), static_cast<size_t>(pulses) * 8);
    for (int p = 0; p < pulses; ++p) {
        ASSERT_EQ(points[p * 8 + 7], static_cast<float>(p));
        // Neighbouring pulses peak at different ranges, so a row joined to the wrong pulse index
        // is noticed. Pulse 10 peaks in bin 1 + 3 = 4, at range 4.5.
        ASSERT_EQ(points[p * 8 + 6], static_cast<float>(1 + p % 7) + 0.5f);
    }
}

TEST(LidarPointExtraction, SizeMismatchIsRefused) {
    const LidarResult r = one_pulse_waveform({0, 1, 0});
    // Three stored values cannot fill one pulse of four bins, so the call must throw rather than
    // read past the end.
    expect_error<std::invalid_argument>([&] { extract(r, 4, 0.0f, 5); }, "LiDAR waveform buffer length mismatch");
}

}  // namespace
