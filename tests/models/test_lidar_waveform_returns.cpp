// Sub-ray echoes of the LiDAR waveform: surface return, canopy attenuation,
// volume returns, the media in front of the range window, bin ranges of
// medium segments and backscatter phase factors.
#include "models/lidar_waveform_returns.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace {

using orvik::add_lidar_surface_return;
using orvik::add_lidar_volume_returns;
using orvik::lidar_backscatter_phase_factor;
using orvik::lidar_segment_bins;

TEST(LidarWaveformReturns, PhaseFactorsOfTheLeafAngleTypes) {
    // o = min(|z|, 1)^2: 1 for a vertical beam, 0.25 at 60 degrees zenith.
    const struct {
        int type;
        float z;
        float expected;
    } cases[] = {
        {0, 1.0f, 0.33333334f}, {0, 0.5f, 0.33333334f}, {1, 1.0f, 0.75f},   {1, 0.5f, 0.28125f}, {2, 1.0f, 0.25f},
        {2, -0.5f, 0.34375f},   {3, 1.0f, 0.5f},        {4, 0.5f, 0.3125f}, {5, 2.0f, 0.5f},  // |z| above 1 counts as 1
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("type " + std::to_string(c.type) + " z " + std::to_string(c.z));
        EXPECT_FLOAT_EQ(lidar_backscatter_phase_factor(c.type, c.z), c.expected);
    }
    EXPECT_TRUE(std::isnan(lidar_backscatter_phase_factor(6, 1.0f)));
    EXPECT_TRUE(std::isnan(lidar_backscatter_phase_factor(-1, 1.0f)));
}

TEST(LidarWaveformReturns, SegmentBinsAreThoseWhoseCentresLieInside) {
    // Window [1, 3) m in 0.5 m bins: 5 bins (centres 1.25, 1.75, 2.25, 2.75, 3.25).
    const struct {
        float a, b;
        bool any;
        int first, last;
    } cases[] = {
        {1.0f, 3.0f, true, 0, 3},  // the last centre (3.25) is beyond max_range
        {1.3f, 2.3f, true, 1, 2},  // 1.75 and 2.25
        {1.3f, 1.7f, false, 0, 0},  // no centre inside
        {0.0f, 1.5f, true, 0, 0},  // clamped to the window
        {2.8f, 50.0f, false, 0, 0},  // 3.25 lies beyond max_range
        {2.0f, 2.0f, false, 0, 0},  // empty interval
        {2.5f, 2.0f, false, 0, 0},  // reversed interval
        {1.75f, 2.25f, true, 1, 1},  // half-open: 2.25 excluded
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.a) + " .. " + std::to_string(c.b));
        int first = -1, last = -1;
        ASSERT_EQ(lidar_segment_bins(c.a, c.b, 1.0f, 3.0f, 0.5f, 5, &first, &last), c.any);
        if (c.any) {
            EXPECT_EQ(first, c.first);
            EXPECT_EQ(last, c.last);
        }
    }
}

TEST(LidarWaveformReturns, MediumSegmentsAddTheirActiveMedia) {
    // Two overlapping media over a 1 m window of 0.25 m bins (4 bins, one
    // wavelength): medium 0 (ext 2, vol 0.1) and medium 1 (ext 0, a hole in
    // the canopy that adds nothing), medium 2 (ext 1, vol 0.3).
    const float ext_m[3] = {2.0f, 0.0f, 1.0f};
    const float vol_m[3] = {0.1f, 5.0f, 0.3f};
    const std::int32_t active[3] = {0, 1, 2};
    std::vector<float> ext(4, 0.0f), vol(4, 0.0f);
    // [0.3, 0.9) holds the centres 0.375, 0.625 and 0.875: bins 1 to 3.
    EXPECT_EQ(orvik::accumulate_lidar_medium_segment(0.3f, 0.9f, 0.0f, 1.0f, 0.25f, 4, 1, active, 3, ext_m, vol_m,
                                                     ext.data(), vol.data()),
              3);
    EXPECT_EQ(ext, (std::vector<float>{0.0f, 3.0f, 3.0f, 3.0f}));
    for (int j = 1; j < 4; ++j) EXPECT_FLOAT_EQ(vol[j], 0.4f);
    EXPECT_EQ(vol[0], 0.0f);
    // No active medium, or an interval between bin centres, adds nothing.
    EXPECT_EQ(orvik::accumulate_lidar_medium_segment(0.0f, 1.0f, 0.0f, 1.0f, 0.25f, 4, 1, active, 0, ext_m, vol_m,
                                                     ext.data(), vol.data()),
              0);
    EXPECT_EQ(orvik::accumulate_lidar_medium_segment(0.4f, 0.6f, 0.0f, 1.0f, 0.25f, 4, 1, active, 3, ext_m, vol_m,
                                                     ext.data(), vol.data()),
              0);
    EXPECT_EQ(ext[0], 0.0f);
}

TEST(LidarWaveformReturns, SurfaceReturnOfAGroundPlane) {
    // Ground at 10 m, rho/pi = 0.5/pi per steradian at normal incidence,
    // default 0.15 m bins: bin int(10 / 0.15) = 66, energy 0.1 / 100 x 0.5/pi.
    std::vector<float> r(667, 0.0f);
    const float reflectance = 0.5f * 0.31830987f;
    EXPECT_EQ(
        add_lidar_surface_return(r.data(), 667, 1, nullptr, 10.0f, 0.0f, 100.0f, 0.15f, 1.0f, 1.0f, 0.1f, &reflectance),
        66);
    EXPECT_NEAR(r[66], 1.5915e-4f, 1e-8f);
    float sum = 0.0f;
    for (float v : r) sum += v;
    EXPECT_FLOAT_EQ(sum, r[66]);
}

TEST(LidarWaveformReturns, SurfaceReturnsThatAddNothing) {
    const float reflectance[2] = {0.1f, 0.0f};
    const struct {
        const char* name;
        float distance, cos_incidence;
    } cases[] = {
        {"before the window", 0.5f, 1.0f},
        {"beyond the window", 101.0f, 1.0f},
        {"grazing incidence", 10.0f, 1e-7f},
        {"NaN distance", NAN, 1.0f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<float> r(2 * 661, 0.0f);
        EXPECT_EQ(add_lidar_surface_return(r.data(), 661, 2, nullptr, c.distance, 1.0f, 100.0f, 0.15f, c.cos_incidence,
                                           1.0f, 0.1f, reflectance),
                  -1);
        for (float v : r) ASSERT_EQ(v, 0.0f);
    }
    // Exactly max_range lands in the last bin; a zero reflectance adds nothing there.
    std::vector<float> r(2 * 4, 0.0f);
    EXPECT_EQ(add_lidar_surface_return(r.data(), 4, 2, nullptr, 3.0f, 0.0f, 3.0f, 1.0f, 1.0f, 1.0f, 1.0f, reflectance),
              3);
    EXPECT_GT(r[6], 0.0f);
    EXPECT_EQ(r[7], 0.0f);
}

TEST(LidarWaveformReturns, CanopyAttenuatesTheSurfaceReturnOneWay) {
    // Extinction 0.5 /m over bins 0..19 of 0.1 m (2 m of canopy above a
    // ground at 2.05 m, bin 20): tau = 0.5 x 2 = 1 (bin 20 itself is clear).
    const int bins = 30;
    std::vector<float> ext(bins, 0.0f);
    for (int j = 0; j < 20; ++j) ext[j] = 0.5f;
    std::vector<float> clear(bins, 0.0f), shaded(bins, 0.0f);
    const float reflectance = 0.2f;
    add_lidar_surface_return(clear.data(), bins, 1, nullptr, 2.05f, 0.0f, 3.0f, 0.1f, 1.0f, 1.0f, 1.0f, &reflectance);
    add_lidar_surface_return(shaded.data(), bins, 1, ext.data(), 2.05f, 0.0f, 3.0f, 0.1f, 1.0f, 1.0f, 1.0f,
                             &reflectance);
    EXPECT_NEAR(shaded[20] / clear[20], std::exp(-1.0f), 1e-5f);
    // A surface inside the canopy bin sees half of its own bin's depth.
    std::vector<float> inside(bins, 0.0f);
    add_lidar_surface_return(inside.data(), bins, 1, ext.data(), 0.05f, 0.0f, 3.0f, 0.1f, 1.0f, 1.0f, 1.0f,
                             &reflectance);
    // 78 units; 1e-2 allows float rounding of the 1/D^2 factor.
    EXPECT_NEAR(inside[0], reflectance / (0.05f * 0.05f) * std::exp(-0.025f), 1e-2f);
}

TEST(LidarWaveformReturns, VolumeReturnsOfAUniformLayer) {
    // Layer of extinction 1 /m in bins 2..3 of 0.5 m, backscatter 0.1 and
    // 0.2 /(m sr) in two wavelengths; min_range 1 m.
    const int bins = 6, waves = 2;
    std::vector<float> ext(bins, 0.0f), vol(bins * waves, 0.0f), r(bins * waves, 0.0f);
    for (int j = 2; j < 4; ++j) {
        ext[j] = 1.0f;
        vol[j * waves] = 0.1f;
        vol[j * waves + 1] = 0.2f;
    }
    add_lidar_volume_returns(r.data(), bins, waves, ext.data(), vol.data(), 1.0f, 0.5f, 2.0f, 0.1f);
    // Bin 2: centre 2.25 m, nothing in front; bin 3: centre 2.75 m, depth
    // 0.5 in front; each returns the mean of exp(-t) over its own depth 0.5.
    const float share = (1.0f - std::exp(-0.5f)) / 0.5f;
    const float i2 = share * 2.0f * 0.1f * 0.5f / (2.25f * 2.25f);
    const float i3 = std::exp(-0.5f) * share * 2.0f * 0.1f * 0.5f / (2.75f * 2.75f);
    EXPECT_NEAR(r[4], i2 * 0.1f, 1e-7f);
    EXPECT_NEAR(r[5], i2 * 0.2f, 1e-7f);
    EXPECT_NEAR(r[6], i3 * 0.1f, 1e-7f);
    EXPECT_NEAR(r[7], i3 * 0.2f, 1e-7f);
    for (int j : {0, 1, 4, 5}) {
        EXPECT_EQ(r[j * waves], 0.0f);
        EXPECT_EQ(r[j * waves + 1], 0.0f);
    }
    // A NaN backscatter (unknown leaf-angle type) adds nothing.
    std::vector<float> nan_vol(bins * waves, NAN), r2(bins * waves, 0.0f);
    add_lidar_volume_returns(r2.data(), bins, waves, ext.data(), nan_vol.data(), 1.0f, 0.5f, 2.0f, 0.1f);
    for (float v : r2) EXPECT_EQ(v, 0.0f);
}

TEST(LidarWaveformReturns, ABinReturnsItsEchoAtAnyOpticalThickness) {
    // One bin of 0.15 m at 18 m and backscatter 1: the echo integrated over
    // the bin, (1 - exp(-e dr)) / e, from optically thin to opaque; an
    // opaque bin returns backscatter / extinction.
    const float dr = 0.15f, range = 18.075f;
    for (double e : {1e-7, 1e-3, 1.0, 1.6666, 1.6667, 20.0, 1e3, 1e10}) {
        const float ext = static_cast<float>(e), vol = 1.0f;
        float r[2] = {0.0f, 0.0f};
        const float zero = 0.0f;
        const float ext_bins[2] = {zero, ext}, vol_bins[2] = {zero, vol};
        add_lidar_volume_returns(r, 2, 1, ext_bins, vol_bins, range - 1.5f * dr, dr, 1.0f, 1.0f);
        const double exact = -std::expm1(-e * dr) / e / (double{range} * range);
        EXPECT_NEAR(r[1] / exact, 1.0, 1e-6) << "extinction " << e;
        EXPECT_EQ(r[0], 0.0f);
    }
    EXPECT_EQ(orvik::lidar_bin_attenuation(0.0f), 1.0f);
    EXPECT_EQ(orvik::lidar_bin_attenuation(INFINITY), 0.0f);
}

TEST(LidarWaveformReturns, MediaBeforeTheWindowDimEveryEcho) {
    // Extinction 0.5 /m over [2, 6] m before a window from 5 m: 2 m of
    // depth 0.5 each side; none past the window's start or without media.
    struct Segment {
        float extinction, a, b, depth;
    };
    const Segment segments[] = {{0.5f, 2.0f, 6.0f, 1.5f}, {0.5f, 2.0f, 4.0f, 1.0f}, {0.5f, 5.0f, 6.0f, 0.0f},
                                {0.5f, 6.0f, 2.0f, 0.0f}, {0.0f, 2.0f, 6.0f, 0.0f}, {NAN, 2.0f, 6.0f, 0.0f}};
    for (const Segment& s : segments) {
        EXPECT_FLOAT_EQ(orvik::lidar_depth_before_window(s.extinction, s.a, s.b, 5.0f), s.depth)
            << s.extinction << " over [" << s.a << ", " << s.b << "]";
    }
    // Both echoes of a sub-ray, behind a front depth of 0.4 and without.
    const int bins = 6;
    std::vector<float> ext(bins, 0.0f), vol(bins, 0.0f);
    ext[2] = 1.0f;
    vol[2] = 0.1f;
    const float reflectance = 0.2f;
    std::vector<float> clear(bins, 0.0f), dimmed(bins, 0.0f);
    for (float front : {0.0f, 0.4f}) {
        float* r = front > 0.0f ? dimmed.data() : clear.data();
        add_lidar_volume_returns(r, bins, 1, ext.data(), vol.data(), 1.0f, 0.5f, 2.0f, 0.1f, front);
        add_lidar_surface_return(r, bins, 1, ext.data(), 3.2f, 1.0f, 4.0f, 0.5f, 1.0f, 2.0f, 0.1f, &reflectance, front);
    }
    for (int j : {2, 4}) {
        EXPECT_GT(clear[j], 0.0f);
        EXPECT_NEAR(dimmed[j] / clear[j], std::exp(-0.4f), 1e-6f) << "bin " << j;
    }
}

}  // namespace
