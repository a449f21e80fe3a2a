#include "models/lidar_beam_footprint.h"

#include <gtest/gtest.h>

#include <numeric>
#include <stdexcept>
#include <vector>

namespace {

float weight_sum(const orvik::LidarBeamFootprint& f) {
    return std::accumulate(f.weights.begin(), f.weights.end(), 0.0f);
}

bool has_offset(const orvik::LidarBeamFootprint& f, float x, float y) {
    for (std::size_t k = 0; k < f.weights.size(); ++k) {
        if (f.xy[2 * k] == x && f.xy[2 * k + 1] == y) return true;
    }
    return false;
}

void expect_centre_only(const orvik::LidarBeamFootprint& f) {
    EXPECT_EQ(f.xy, (std::vector<float>{0.0f, 0.0f}));
    EXPECT_EQ(f.weights, (std::vector<float>{1.0f}));
}

TEST(LidarBeamFootprint, ResolutionTwoKeepsTheFiveGridPointsOnTheDisc) {
    const auto f = orvik::make_lidar_beam_footprint(2, false);
    // Row by row (y outer): (0,-1), (-1,0), (0,0), (1,0), (0,1); the corners lie at r^2 = 2.
    EXPECT_EQ(f.xy, (std::vector<float>{0, -1, -1, 0, 0, 0, 1, 0, 0, 1}));
    ASSERT_EQ(f.weights.size(), 5u);
    // Edge weight 0.368 / (1 + 4 * 0.368), centre 1 / (1 + 4 * 0.368); 1e-7
    // is a few single-precision ulps at these magnitudes.
    for (int k : {0, 1, 3, 4}) EXPECT_NEAR(f.weights[k], 0.1488673f, 1e-7f);
    EXPECT_NEAR(f.weights[2], 0.4045308f, 1e-7f);
}

TEST(LidarBeamFootprint, DefaultResolutionKeepsEdgePointsAndNormalises) {
    const auto f = orvik::make_lidar_beam_footprint(10, false);
    ASSERT_EQ(f.weights.size(), 81u);
    ASSERT_EQ(f.xy.size(), 162u);
    // 81 single-precision additions of weights below 1: 2e-7 allows a couple of ulps of 1.
    EXPECT_NEAR(weight_sum(f), 1.0f, 2e-7f);
    // (0.6, 0.8) lies on the edge circle and survives only thanks to the 1.0001 slack.
    EXPECT_TRUE(has_offset(f, 2.0f * 8 / 10 - 1, 2.0f * 9 / 10 - 1));
    for (std::size_t k = 0; k < f.weights.size(); ++k) {
        const float x = f.xy[2 * k];
        const float y = f.xy[2 * k + 1];
        EXPECT_LE(x * x + y * y, 1.0001f);
        EXPECT_GT(f.weights[k], 0.0f);
    }
}

TEST(LidarBeamFootprint, ResolutionThreeKeepsTheInnerFour) {
    const auto f = orvik::make_lidar_beam_footprint(3, false);
    ASSERT_EQ(f.weights.size(), 4u);
    for (float w : f.weights) EXPECT_FLOAT_EQ(w, 0.25f);
    EXPECT_FLOAT_EQ(f.xy[0], -1.0f / 3.0f);
    EXPECT_FLOAT_EQ(f.xy[1], -1.0f / 3.0f);
}

TEST(LidarBeamFootprint, DegenerateGridsFallBackToTheBeamAxis) {
    const struct {
        int resolution;
        bool center_only;
    } cases[] = {
        {1, false},      // every grid point is a corner outside the disc
        {-1, false},     // no grid at all
        {-1000, false}, {10, true},      // the point-cloud product traces the axis alone
        {0, true},       // whatever the resolution
        {-5, true},     {1000000, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.resolution);
        expect_centre_only(orvik::make_lidar_beam_footprint(c.resolution, c.center_only));
    }
}

TEST(LidarBeamFootprint, RefusesResolutionsWithoutAFiniteGrid) {
    // 0 would divide 0 by 0 and give a NaN sub-ray; past the limit the
    // (n + 1)^2 grid no longer fits a 32-bit sub-ray index.
    for (int resolution : {0, orvik::kMaxLidarBeamResolution + 1, 2147483647}) {
        SCOPED_TRACE(resolution);
        EXPECT_THROW(orvik::make_lidar_beam_footprint(resolution, false), std::invalid_argument);
    }
    try {
        orvik::make_lidar_beam_footprint(0, false);
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "LiDAR beam footprint resolution must not be 0");
    }
}

TEST(LidarBeamFootprint, ProfileWeightIsOneOnTheAxisAndAboutOneOverEAtTheEdge) {
    EXPECT_FLOAT_EQ(orvik::lidar_beam_profile_weight(0.0f), 1.0f);
    EXPECT_NEAR(orvik::lidar_beam_profile_weight(1.0f), 0.368f, 1e-6f);
}

}  // namespace
