// The per-(group, field) moments that the host reduction and the device
// kernels share: closed forms on small groups, and groups without leaf area.
#include "core/device/turbid_state_moments.h"
#include "turbid/state.h"
#include "turbid/state_reduction.h"

#include <gtest/gtest.h>

#include <cmath>
#include <utility>
#include <vector>

namespace {

using namespace orvik::turbid;

// A host state of the given weights and p_sun with the given temperature
// on each side, converged on both sides; every other field 0.
TurbidState state_of(std::vector<float> weights, std::vector<float> p_sun, std::vector<float> sunlit,
                     std::vector<float> shaded) {
    TurbidState s;
    const std::size_t n = weights.size();
    s.sample_weights = std::move(weights);
    s.p_sun = std::move(p_sun);
    for (TurbidStateSoA* side : {&s.sunlit, &s.shaded}) {
        for (std::vector<float>& f : side->fields) f.assign(n, 0.0f);
        side->converged.assign(n, 1);
    }
    s.sunlit.field(TurbidStateField::temperature) = std::move(sunlit);
    s.shaded.field(TurbidStateField::temperature) = std::move(shaded);
    return s;
}

TEST(TurbidStateMoments, ClosedFormsOfSmallGroups) {
    // Weights 1 and 3, p_sun 0.5, 10 and 20 on both sides: mean 17.5,
    // second moment 325 (0.25 x 100 + 0.75 x 400), variance 18.75.
    const TurbidState s = state_of({1, 3}, {0.5f, 0.5f}, {10, 20}, {10, 20});
    const TurbidStateField temperature[] = {TurbidStateField::temperature};
    const TurbidStateGroup g = reduce_turbid_state_group(s, 0, 2, temperature);
    EXPECT_EQ(g.leaf_area, 4.0);
    EXPECT_EQ(g.support, 2u);
    EXPECT_EQ(g.converged, 2u);
    EXPECT_EQ(g.p_sun, 0.5);
    ASSERT_EQ(g.fields.size(), 1u);
    EXPECT_EQ(g.fields[0].mean, 17.5);
    EXPECT_EQ(g.fields[0].sunlit_mean, 17.5);
    EXPECT_EQ(g.fields[0].shaded_mean, 17.5);
    EXPECT_EQ(g.fields[0].second_moment, 325.0);
    EXPECT_EQ(g.fields[0].variance, 18.75);

    // Wholly sunlit: the shaded mean has no side to condition on and is the
    // raw (zero) shaded sum; wholly shaded likewise for the sunlit mean.
    const TurbidState sunny = state_of({1, 1}, {1, 1}, {2, 4}, {100, 100});
    const orvik::TurbidStateMoments m = orvik::reduce_turbid_state_moments(
        sunny.p_sun.data(), sunny.sunlit.field(TurbidStateField::temperature).data(),
        sunny.shaded.field(TurbidStateField::temperature).data(), sunny.sample_weights.data(), 0, 2);
    EXPECT_EQ(m.sunlit_fraction, 1.0);
    EXPECT_EQ(m.sunlit_mean, 3.0);
    EXPECT_EQ(m.shaded_mean, 0.0);
    EXPECT_EQ(m.mean, 3.0);
}

TEST(TurbidStateMoments, AGroupWithoutLeafAreaHasZeroMomentsNotNaN) {
    // Samples 0-1 weigh nothing; samples 2-3 are an ordinary group.
    const TurbidState s = state_of({0, 0, 1, 1}, {0.3f, 0.7f, 0.5f, 0.5f}, {1, 2, 3, 4}, {5, 6, 7, 8});
    const TurbidStateField fields[] = {TurbidStateField::temperature, TurbidStateField::apar};
    // The weightless group and an empty one.
    for (const auto& [begin, end] : {std::pair{0, 2}, std::pair{1, 1}}) {
        const TurbidStateGroup g = reduce_turbid_state_group(s, begin, end, fields);
        EXPECT_EQ(g.leaf_area, 0.0);
        EXPECT_EQ(g.p_sun, 0.0);
        EXPECT_EQ(g.support, static_cast<std::uint64_t>(end - begin));
        EXPECT_EQ(g.converged, static_cast<std::uint64_t>(end - begin));
        ASSERT_EQ(g.fields.size(), 2u);
        for (const TurbidStateFieldMoments& m : g.fields) {
            for (const double v : {m.mean, m.sunlit_mean, m.shaded_mean, m.second_moment, m.variance}) {
                EXPECT_EQ(v, 0.0) << begin << " " << end;
            }
        }
    }
    EXPECT_EQ(reduce_turbid_state_group(s, 2, 4, fields).fields[0].mean, 0.5 * 3.5 + 0.5 * 7.5);
}

TEST(TurbidStateMoments, ANaNWeightReachesTheMoments) {
    const TurbidState s = state_of({1, NAN}, {0.5f, 0.5f}, {1, 2}, {1, 2});
    const TurbidStateField temperature[] = {TurbidStateField::temperature};
    const TurbidStateGroup g = reduce_turbid_state_group(s, 0, 2, temperature);
    EXPECT_TRUE(std::isnan(g.leaf_area));
    EXPECT_TRUE(std::isnan(g.fields[0].mean));
    // Only the variance is forced to 0.
    EXPECT_EQ(g.fields[0].variance, 0.0);
}

}  // namespace
