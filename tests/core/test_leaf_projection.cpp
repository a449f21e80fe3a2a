/*
 * Checks the leaf projection table G, read as table[type][view zenith in whole degrees], against
 * published values and against identities that hold for each leaf angle type. The inclination
 * densities are integrated on their own, by type and angle in radians. The last test has several
 * threads ask for the shared table and compares the one they get with a freshly computed one.
 */
#include "core/leaf_projection.h"

#include <gtest/gtest.h>

#include <cmath>
#include <thread>
#include <vector>

namespace {

using orvik::kLeafAngleTypeCount;
using orvik::kProjectionTableSize;

// Published five-decimal values of G at view zenith 0, 45, 57 and 90 degrees.
struct GReference {
    int type;
    double g0, g45, g57, g90;
};

const GReference kReferences[] = {
    {0, 0.5, 0.5, 0.5, 0.5},
    {1, 0.84883, 0.61541, 0.50168, 0.27019},
    {2, 0.42441, 0.47938, 0.50315, 0.54038},
    {3, 0.67906, 0.52948, 0.48201, 0.43230},
    {4, 0.59418, 0.56531, 0.52282, 0.37827},
    {5, 0.63662, 0.54740, 0.50242, 0.40528},
};

TEST(LeafProjectionTable, MatchesReferenceValuesToFiveDecimals) {
    const auto& table = orvik::leaf_projection_table();
    // Half a unit in the fifth decimal, plus f32 storage rounding.
    const double tol = 5.1e-6;
    for (const auto& ref : kReferences) {
        SCOPED_TRACE(ref.type);
        EXPECT_NEAR(table[ref.type][0], ref.g0, tol);
        EXPECT_NEAR(table[ref.type][45], ref.g45, tol);
        EXPECT_NEAR(table[ref.type][57], ref.g57, tol);
        EXPECT_NEAR(table[ref.type][90], ref.g90, tol);
    }
}

TEST(LeafProjectionTable, EveryRowProjectsHalfTheLeafArea) {
    // The trapezoid rule over whole degrees of G(v) sin v: the exact integral
    // is 1/2; the 1-degree trapezoid error is about 1e-5.
    const auto& table = orvik::leaf_projection_table();
    const double h = M_PI / 180.0;
    for (int type = 0; type < kLeafAngleTypeCount; ++type) {
        double sum = 0.0;
        for (int j = 0; j < kProjectionTableSize; ++j) {
            // The end points count half. sin(0) is 0, so only the 90-degree end matters: with full
            // weight type 1 would gain 0.5 * 0.27019 * pi / 180 = 0.0024, far beyond the
            // tolerance.
            const double w = (j == 0 || j == kProjectionTableSize - 1) ? 0.5 : 1.0;
            sum += w * table[type][j] * std::sin(j * h);
        }
        EXPECT_NEAR(sum * h, 0.5, 1e-4) << "type " << type;
    }
}

TEST(LeafProjectionTable, SphericalRowIsOneHalfEverywhere) {
    const auto& table = orvik::leaf_projection_table();
    for (int j = 0; j < kProjectionTableSize; ++j) {
        // The midpoint rule with 4096 steps is exact to ~1e-8 here.
        EXPECT_NEAR(table[0][j], 0.5f, 1e-6f) << j;
    }
}

TEST(LeafProjectionTable, EveryDensityIntegratesToOne) {
    for (int type = 0; type < kLeafAngleTypeCount; ++type) {
        const int n = 4096;
        const double h = 0.5 * M_PI / n;
        double sum = 0.0;
        for (int k = 0; k < n; ++k) {
            // Midpoints stay strictly inside 0 to pi/2, so the density is never evaluated at
            // either end.
            sum += orvik::leaf_inclination_density(type, (k + 0.5) * h);
        }
        EXPECT_NEAR(sum * h, 1.0, 1e-7) << "type " << type;
    }
    // A type past the six of the reference list yields exactly 0 instead of an exception.
    EXPECT_EQ(orvik::leaf_inclination_density(6, 0.3), 0.0);
}

TEST(LeafProjectionTable, FirstUseFromManyThreadsYieldsOneTable) {
    std::vector<const orvik::LeafProjectionTable*> seen(8, nullptr);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < seen.size(); ++i) {
        // The index is captured by value because the loop changes it while threads run. Each
        // thread writes its own, already allocated element, so no lock is needed.
        threads.emplace_back([&seen, i] { seen[i] = &orvik::leaf_projection_table(); });
    }
    for (auto& t : threads) {
        t.join();
    }
    for (const auto* p : seen) {
        EXPECT_EQ(p, seen[0]);
    }
    // Exact equality: the table must come out bit for bit the same on each computation.
    EXPECT_EQ(*seen[0], orvik::compute_g_function_table());
}

}  // namespace
