/*
 * Checks the helpers that merge per-thread tallies into one float array and append LiDAR points to
 * a flat list.
 */
#include "backends/cpu/kernel_results.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using orvik::embree::sum_thread_tallies;

TEST(KernelResults, SumThreadTallies) {
    EXPECT_EQ(sum_thread_tallies({}, 3), (std::vector<float>{0, 0, 0}));
    // The requested length sets the result size, not the tallies.
    EXPECT_TRUE(sum_thread_tallies({{1.0}}, 0).empty());
    // A shorter tally adds nothing past its end, so the third entry stays 3.
    EXPECT_EQ(sum_thread_tallies({{1, 2, 3}, {10, 20}}, 3), (std::vector<float>{11, 22, 3}));
    // 1 + 1e-9 is lost in float32 but not in the 64-bit sum of many such terms.
    const std::vector<std::vector<double>> small(1000, std::vector<double>{1e-9});
    std::vector<std::vector<double>> tallies = {{1.0}};
    tallies.insert(tallies.end(), small.begin(), small.end());
    const float total = sum_thread_tallies(tallies, 1)[0];
    EXPECT_GT(total, 1.0f);
    EXPECT_EQ(total, static_cast<float>(1.0 + 1000 * 1e-9));
}

TEST(KernelResults, LidarPointRow) {
    std::vector<float> points = {9};
    orvik::embree::append_lidar_point(points, 1, 2, 3, 0.5f, 7.5f, 4);
    // The row goes after the existing 9, with two ones filled in before the range 7.5.
    EXPECT_EQ(points, (std::vector<float>{9, 1, 2, 3, 0.5f, 1, 1, 7.5f, 4}));
}

}  // namespace
