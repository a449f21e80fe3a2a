// The SIF source formulas against their C++ functions: sided sums with
// zeros, huge and tiny terms; partitions at, above and without a total;
// separable joint estimates that cancel to zero or below.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <vector>

#include "core/shading/pcg32.h"
#include "core/shading/sif_sources.h"
#include "tests/backends/vulkan/twins/sif_twin_records.h"
#include "twin_harness.h"

namespace orvik::vulkan {
namespace {

using namespace twins;
using namespace testing;
using ::testing::IsEmpty;

TEST_F(TwinTest, SifSourceFormulasMatchTheHost) {
    std::vector<SifSourceCase> cases{
        {0, 0, 0.1f, 0.3f, 2.0f, 1.0f, 3.0f, 0, 2.0f, 2.0f, 2.0f, 0},
        {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
        {0, 0, 0, 0, 0, 0, 0, 1, 1.0f, 1.0f, 3.0f, 0},
        // Selected a little above the total: the share is clamped to 1.
        {1e30f, 1e-30f, 1.0f, 1.0f, 3.00001f, 1.0f, 4.0f, 1, 1e-38f, 1e-38f, 0.0f, 0},
        {1.0f, 2.0f, 3e18f, 1e-20f, 3e18f, 1e-20f, 0.0f, 1, 0.1f, 0.2f, 0.30000001f, 0},
        {-0.0f, 0.0f, 0.5f, 0.5f, 1e-38f, 1e-38f, 2e-38f, 0, 5.0f, 1.0f, 7.0f, 0},
    };
    Pcg32 draw;
    draw.seed(88, 88);
    for (int k = 0; k < 200; ++k) {
        SifSourceCase c{};
        c.normal = 100.0f * draw.next_float();
        c.reverse = 100.0f * draw.next_float();
        c.forward = draw.next_float();
        c.backward = draw.next_float();
        c.top = 10.0f * draw.next_float();
        c.bottom = 10.0f * draw.next_float();
        c.total = (c.top + c.bottom) * (0.5f + draw.next_float());
        c.selected = k % 2;
        c.orientation = 5.0f * draw.next_float();
        c.spatial = 5.0f * draw.next_float();
        c.mean = 5.0f * draw.next_float();
        cases.push_back(c);
    }
    const std::vector<SifSourceResult> device =
        run_twin<SifSourceResult>(*context, twin_program("twin_sif_sources"), cases);
    TwinComparison cmp;
    for (size_t i = 0; i < cases.size(); ++i) {
        const SifSourceCase& c = cases[i];
        const SifSidedSource sum = sif_sided_source_add({c.normal, c.reverse}, c.forward, c.backward, c.top, c.bottom);
        cmp.close("normal", i, device[i].normal, sum.normal, FloatBound{0, 0.0f, 0.0f});
        cmp.close("reverse", i, device[i].reverse, sum.reverse, FloatBound{0, 0.0f, 0.0f});
        // The device's division is within 2.5 ulps of the exact one.
        cmp.close("partition", i, device[i].share, sif_absorption_partition(c.top, c.bottom, c.total, c.selected != 0),
                  FloatBound{3, 0.0f, 0.0f});
        cmp.close("joint", i, device[i].joint, sif_separable_joint(c.orientation, c.spatial, c.mean),
                  FloatBound{0, 0.0f, 0.0f});
    }
    EXPECT_THAT(cmp.failures(), IsEmpty()) << describe(cmp);
}

}  // namespace
}  // namespace orvik::vulkan
