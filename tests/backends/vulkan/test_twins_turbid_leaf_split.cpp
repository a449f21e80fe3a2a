// The twin of core/device/turbid_leaf_split.h that the Vulkan Turbid
// radiation assembly evaluates, against the C++ the CPU stage calls.
#include <gtest/gtest.h>

#include <vector>

#include "core/device/turbid_leaf_split.h"
#include "tests/backends/vulkan/twins/turbid_twin_records.h"
#include "twin_harness.h"

namespace orvik::vulkan {
namespace {

using namespace twins;
using namespace testing;

TEST_F(TwinTest, TurbidLeafSplitMatchesTheHost) {
    // p inside, at and past [0, 1] and NaN; exposures whose diffuse
    // remainder is positive, zero, negative and NaN; wavelengths at, inside
    // and outside the PAR limits.
    std::vector<TurbidLeafSplitCase> cases{
        {0.5f, 3.0f, 1.0f, 2.0f, 0.5f, 550.0f, 4.0f, 1.0f},   {1.0f, 2.0f, 0.0f, 2.0f, 0.0f, 400.0f, 2.0f, 0.0f},
        {1.5f, 1.0f, 1.0f, 4.0f, 4.0f, 700.0f, 3.0f, 1.0f},   {-0.25f, 1.0f, 2.0f, 0.5f, 0.25f, 399.99f, 1.0f, 2.0f},
        {kNaN, 1.0f, 1.0f, 0.5f, 0.5f, 700.01f, 1.0f, 1.0f},  {0.3f, kNaN, 1.0f, 0.5f, 0.5f, kNaN, 1.0f, 1.0f},
        {0.7f, 0.0f, 0.0f, 0.0f, 0.0f, 10000.0f, 0.0f, 0.0f},
    };
    for (int k = 0; k < 64; ++k) {
        const float u = static_cast<float>(k) / 63.0f;
        cases.push_back(
            {u, 100.0f * u + 1.0f, 50.0f * (1.0f - u), 80.0f * u, 10.0f * u, 380.0f + 5.0f * k, 30.0f * u, 7.0f});
    }
    const std::vector<TurbidLeafSplitResult> device =
        run_twin<TurbidLeafSplitResult>(*context, twin_program("twin_turbid_leaf_split"), cases);
    TwinComparison cmp;
    for (size_t i = 0; i < cases.size(); ++i) {
        const TurbidLeafSplitCase& c = cases[i];
        const TurbidLeafSplit s = split_turbid_leaf_exposure(c.p, c.top, c.bottom, c.direct_top, c.direct_bottom);
        cmp.close("clamped p", i, device[i].clamped_p, clamp_turbid_sunlit_probability(c.p));
        cmp.close("sun top", i, device[i].sun_top, s.sun_top);
        cmp.close("sun bottom", i, device[i].sun_bottom, s.sun_bottom);
        cmp.close("shade top", i, device[i].shade_top, s.shade_top);
        cmp.close("shade bottom", i, device[i].shade_bottom, s.shade_bottom);
        cmp.close("photons", i, device[i].photons, turbid_par_photons_per_joule(c.wavelength_nm));
        cmp.close("expected", i, device[i].expected, turbid_expected_absorption(c.p, c.sunlit, c.shaded));
    }
    EXPECT_TRUE(cmp.failures().empty()) << describe(cmp);
}

}  // namespace
}  // namespace orvik::vulkan
