/*
 * Checks free-path sampling through overlapping media and the transmittance of a light leg that
 * shares foliage with a view leg. Each test builds a small medium table, passes region slots that
 * index into it, and compares the outcome with a closed form, a second routine or a chi-square
 * law. The sampler takes two uniforms: the first sets the distance from the summed extinction, the
 * second picks the slot that collides. The transmittance tests fill a traversal by hand, so the
 * total depth has to include the depth of each region that should be credited.
 */
#include "core/shading/free_path.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "core/shading/pcg32.h"
#include "core/leaf_projection.h"
#include "tests/support/chi2.h"
#include "tests/support/medium_records.h"

namespace {

using orvik::MediumTableView;
using orvik::OpticalTurbidMediumRecord;
using orvik::Vec3f;

using orvik::test::homogeneous_medium;

OpticalTurbidMediumRecord vegetation(float lad, int type, float leaf_length) {
    // With type 0 and lad 1 the extinction is 0.5 per metre, which the equal-direction
    // transmittance test relies on.
    return orvik::make_vegetation_medium(lad, type, 1, leaf_length, orvik::leaf_projection_table());
}

const Vec3f kDown{0, 0, -1};

// Owns the records behind the view. The view holds a raw pointer into the vector, so a Media must
// outlive its views and must not grow while one is in use.
struct Media {
    std::vector<OpticalTurbidMediumRecord> records;
    MediumTableView view() const { return MediumTableView{records.data(), static_cast<int32_t>(records.size())}; }
};

TEST(RegionExtinction, SumsTheRegionsAndIgnoresIndicesOutsideTheTable) {
    const Media m{{homogeneous_medium(1.0f), homogeneous_medium(2.5f)}};
    const int32_t regions[] = {0, 1, 7, -1, 1};
    // Slots 0, 1 and 4 count, giving 1 + 2.5 + 2.5 = 6, so a medium listed twice is added twice.
    // These values are exact in binary, which permits exact comparison.
    EXPECT_EQ(orvik::region_stack_extinction(regions, 5, m.view(), kDown), 6.0f);
    EXPECT_EQ(orvik::region_stack_extinction(regions, 0, m.view(), kDown), 0.0f);
}

TEST(CombinedFreePath, NoCollisionWithoutRegionsOrWithMoreThanEight) {
    const Media m{{homogeneous_medium(1.0f)}};
    // All entries are 0, so each slot names the one medium and the stack is that medium overlapped
    // with itself.
    const int32_t nine[9] = {};
    for (const int count : {0, 9}) {
        const auto s = orvik::combined_free_path(m.view(), nine, count, kDown, 0.5f, 0.5f);
        // The largest finite float stands for no collision, so a caller comparing distances needs
        // no special case.
        EXPECT_EQ(s.distance, 3.4028235e38f) << count;
        EXPECT_EQ(s.slot, -1);
        EXPECT_EQ(s.medium, -1);
    }
    // Eight is the capacity and still collides.
    EXPECT_EQ(orvik::combined_free_path(m.view(), nine, 8, kDown, 0.5f, 0.5f).slot, 3);
}

TEST(CombinedFreePath, ReportsTheMediumOfTheChosenSlot) {
    const Media m{{homogeneous_medium(1.0f), homogeneous_medium(3.0f), homogeneous_medium(0.0f)}};
    const int32_t regions[] = {2, 1, 0};
    // The generator can return exactly 1, where -ln(1 - u) would be infinite. The expected
    // distance shows the argument held at 1e-7, about 16.1 / 4 = 4.03. For the slot, 0.5 * 4 = 2
    // is passed at slot 1, where the sum goes from 0 to 3.
    const auto s = orvik::combined_free_path(m.view(), regions, 3, kDown, 1.0f, 0.5f);
    EXPECT_EQ(s.slot, 1);
    EXPECT_EQ(s.medium, 1);
    EXPECT_EQ(s.total_extinction, 4.0f);
    EXPECT_NEAR(s.distance, -std::log(1e-7f) / 4.0f, 1e-6f);
}

TEST(CollisionSelection, PickMatchesSelectWithTheStackTotal) {
    const Media m{{vegetation(1.0f, 1, 0.1f), homogeneous_medium(0.5f)}};
    const int32_t regions[] = {0, 1};
    const Vec3f d = orvik::normalize(Vec3f{0.3f, 0.4f, -0.8f});
    // Leaf extinction depends on direction, so the total must be taken along the same d as the
    // selection.
    const float total = orvik::region_stack_extinction(regions, 2, m.view(), d);
    // Both ends are included because a uniform draw can be 0 or 1, and rounding in the running sum
    // matters most there.
    for (const float u : {0.0f, 0.3f, 0.6f, 0.9f, 1.0f}) {
        EXPECT_EQ(orvik::pick_collision_region(regions, 2, m.view(), d, u),
                  orvik::select_collision_medium(m.view(), regions, 2, d, u, total));
    }
    // An empty stack gives -1 even though the total passed in is positive; the next check covers
    // the reverse, regions with a zero total.
    EXPECT_EQ(orvik::select_collision_medium(m.view(), regions, 0, d, 0.5f, total), -1);
    EXPECT_EQ(orvik::select_collision_medium(m.view(), regions, 2, d, 0.5f, 0.0f), -1);
}

// Family significance 1% over the two chi-square tests below.
using orvik::test::kChi2Alpha;
// Passed to both chi-square tests, so it must be raised when another one joins the family.
constexpr int kFreePathTests = 2;

TEST(CombinedFreePath, DistancesFollowTheExponentialLawOfTheTotal) {
    // Three overlapping media with total extinction 2.5 + G-weighted leaves.
    const Media m{{homogeneous_medium(1.0f), vegetation(2.0f, 2, 0.1f), homogeneous_medium(0.5f)}};
    const int32_t regions[] = {0, 1, 2};
    const float total = orvik::region_stack_extinction(regions, 3, m.view(), kDown);
    orvik::Pcg32 rng;
    rng.seed(17, 4);
    // 5e5 samples in 60 cells over [0, 20 / total]: beyond lies e^-20 of the
    // mass, and the longest possible path (u = 1) is -ln(1e-7) = 16.1 / total.
    const auto r = orvik::test::chi2_sampler_test(
        orvik::test::Chi2Grid{0.0, 20.0 / total, 60}, 500000,
        [&] {
            // Drawn in separate statements because C++ leaves the evaluation order of function
            // arguments unspecified; drawing inside the call could swap the two numbers between
            // compilers.
            const float u1 = rng.next_float();
            const float u2 = rng.next_float();
            return orvik::combined_free_path(m.view(), regions, 3, kDown, u1, u2).distance;
        },
        [&](double s) { return total * std::exp(-total * s); }, kChi2Alpha, kFreePathTests);
    EXPECT_TRUE(r.passed) << r.summary;
}

TEST(CombinedFreePath, SlotsAreChosenInProportionToTheirExtinction) {
    const Media m{{homogeneous_medium(1.0f), homogeneous_medium(2.0f), homogeneous_medium(5.0f)}};
    const int32_t regions[] = {0, 1, 2};
    orvik::Pcg32 rng;
    rng.seed(23, 4);
    const int n = 100000;
    std::vector<double> observed(3, 0.0);
    for (int i = 0; i < n; ++i) {
        const float u1 = rng.next_float();
        const float u2 = rng.next_float();
        // The slot indexes the histogram directly. That is valid because the three regions all
        // have positive extinction, so -1 cannot come back.
        observed[orvik::combined_free_path(m.view(), regions, 3, kDown, u1, u2).slot] += 1.0;
    }
    // The extinctions 1, 2 and 5 sum to 8, so 12500, 25000 and 62500 picks are expected.
    const std::vector<double> expected{n / 8.0, n * 2.0 / 8.0, n * 5.0 / 8.0};
    const auto r = orvik::test::chi2_goodness_of_fit(observed, expected, kChi2Alpha, kFreePathTests);
    EXPECT_TRUE(r.passed) << r.summary;
}

TEST(HotspotTransmittance, BlockedWalkTransmitsNothing) {
    const Media m{{vegetation(1.0f, 0, 0.1f)}};
    orvik::BoundaryTraversal t;
    t.optical_depth = 0.1f;
    t.blocked = 1;
    // Without the blocked flag the depth of 0.1 would give about 0.905. Null arrays are acceptable
    // here because the region count is 0.
    EXPECT_EQ(orvik::hotspot_transmittance(t, nullptr, nullptr, 0, m.view(), kDown, kDown), 0.0f);
}

TEST(HotspotTransmittance, UntrackedDepthAppliesInFull) {
    const Media m{{vegetation(1.0f, 0, 0.1f)}};
    orvik::BoundaryTraversal t;
    t.optical_depth = 0.7f;
    EXPECT_FLOAT_EQ(orvik::hotspot_transmittance(t, nullptr, nullptr, 0, m.view(), kDown, kDown), std::exp(-0.7f));
    // A tracked region with a medium outside the table or nothing gathered is
    // passed over.
    const int32_t media_ids[] = {4, 0};
    const float view_lengths[] = {1.0f, 1.0f};
    t.path_length[0] = 1.0f;
    // Index 4 lies outside the one-record table, so this 0.5 must stay inside the full 0.7. Taking
    // it out without a replacement factor would give exp(-0.2).
    t.region_optical_depth[0] = 0.5f;
    EXPECT_FLOAT_EQ(orvik::hotspot_transmittance(t, media_ids, view_lengths, 2, m.view(), kDown, kDown),
                    std::exp(-0.7f));
}

TEST(HotspotTransmittance, EqualDirectionsUseOnlyTheLightLegBeyondTheSharedLength) {
    // Spherical leaves, LAD 1: sigma 0.5. The light leg runs 3 m in the
    // region (depth 1.5), the view leg 1 m; 0.2 more depth lies outside.
    const Media m{{vegetation(1.0f, 0, 0.1f)}};
    orvik::BoundaryTraversal t;
    // The depth outside the region is found by subtraction, 1.7 - 1.5 = 0.2. Of the 3 m light leg,
    // 1 m is shared with the view leg and costs nothing, so 2 m at 0.5 remain.
    t.optical_depth = 1.7f;
    t.path_length[0] = 3.0f;
    t.region_optical_depth[0] = 1.5f;
    const int32_t media_ids[] = {0};
    const float view_lengths[] = {1.0f};
    EXPECT_FLOAT_EQ(orvik::hotspot_transmittance(t, media_ids, view_lengths, 1, m.view(), kDown, kDown),
                    std::exp(-0.2f) * std::exp(-0.5f * 2.0f));
}

TEST(HotspotTransmittance, AgreesWithTheConditionalFormulaPerRegion) {
    const Media m{{vegetation(1.0f, 1, 0.2f), vegetation(2.0f, 3, 0.05f)}};
    const Vec3f light = orvik::normalize(Vec3f{0.2f, 0.0f, 1.0f});
    const Vec3f view = orvik::normalize(Vec3f{-0.1f, 0.1f, 1.0f});
    orvik::BoundaryTraversal t;
    t.path_length[0] = 2.0f;
    t.path_length[1] = 1.0f;
    // Region depth is path length times extinction along the light direction, which keeps the
    // traversal consistent with the lengths given to the formula.
    t.region_optical_depth[0] = 2.0f * orvik::optical_turbid_extinction(m.records[0], light);
    t.region_optical_depth[1] = 1.0f * orvik::optical_turbid_extinction(m.records[1], light);
    t.optical_depth = t.region_optical_depth[0] + t.region_optical_depth[1] + 0.3f;
    const int32_t media_ids[] = {0, 1};
    // The view leg is shorter than the light leg in the first region (1.5 against 2) and longer in
    // the second (4 against 1), so both orderings are exercised.
    const float view_lengths[] = {1.5f, 4.0f};
    // The regions multiply independently, and the 0.3 of depth belonging to neither is attenuated
    // in the ordinary way.
    const float expected =
        std::exp(-0.3f) *
        orvik::conditional_hotspot_transmittance(m.records[0], t.region_optical_depth[0], 2.0f, 1.5f, light, view) *
        orvik::conditional_hotspot_transmittance(m.records[1], t.region_optical_depth[1], 1.0f, 4.0f, light, view);
    EXPECT_NEAR(orvik::hotspot_transmittance(t, media_ids, view_lengths, 2, m.view(), light, view), expected, 1e-6f);
}

}  // namespace
