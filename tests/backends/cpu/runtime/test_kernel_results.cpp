#include "backends/cpu/runtime/kernel_results.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

using Rows = orvik::embree::WorkerRows<double>;

TEST(KernelResults, WorkerRowsStartZeroOnTheirOwnCacheLines) {
    // 3 values (24 bytes): rows this small shared cache lines before.
    Rows rows(4, 3);
    ASSERT_FALSE(rows.empty());
    for (unsigned t = 0; t < 4; ++t) {
        const double* row = rows.row(t);
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(row) % 128, 0u) << "worker " << t;
        for (int i = 0; i < 3; ++i) EXPECT_EQ(row[i], 0.0);
        if (t > 0) {
            EXPECT_GE(row - rows.row(t - 1), 16) << "worker " << t;
        }
    }
    EXPECT_TRUE(Rows().empty());
    EXPECT_EQ(Rows().row(0), nullptr);
    EXPECT_TRUE(Rows(0, 5).empty());
}

TEST(KernelResults, WorkerRowsSum) {
    EXPECT_EQ(Rows().sum(3), (std::vector<float>{0, 0, 0}));
    EXPECT_TRUE(Rows(2, 1).sum(0).empty());
    Rows rows(2, 2);
    rows.row(0)[0] = 1;
    rows.row(0)[1] = 2;
    rows.row(1)[0] = 10;
    rows.row(1)[1] = 20;
    // Elements past the rows count as 0.
    EXPECT_EQ(rows.sum(3), (std::vector<float>{11, 22, 0}));
    // 1 + 1e-9 is lost in float32 but not in the 64-bit sum of many such terms.
    Rows many(1001, 1);
    many.row(0)[0] = 1.0;
    for (unsigned t = 1; t <= 1000; ++t) many.row(t)[0] = 1e-9;
    const float total = many.sum(1)[0];
    EXPECT_GT(total, 1.0f);
    EXPECT_EQ(total, static_cast<float>(1.0 + 1000 * 1e-9));
}

TEST(KernelResults, LidarPointRow) {
    std::vector<float> points(10, 9.0f);
    orvik::embree::set_lidar_point(points.data() + 1, 1, 2, 3, 0.5f, 7.5f, 4);
    EXPECT_EQ(points, (std::vector<float>{9, 1, 2, 3, 0.5f, 1, 1, 7.5f, 4, 9}));
}

}  // namespace
