/*
 * Exercises the leaf solve that couples temperature with photosynthesis, and the single evaluation
 * at a fixed temperature beneath it. The evaluation also serves as the measuring tool: it is
 * repeated around a solved temperature to judge how well the energy balance closes. Further cases
 * limit the iterations to expose single steps, and place the balance root outside or just inside
 * the temperature window.
 */
#include "physiology/device/leaf_physiology.h"

#include "tests/support/leaf_fixtures.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

using orvik::physiology::evaluate_leaf_physiology;
using orvik::physiology::leaf_photosynthesis;
using orvik::physiology::LeafEnergyExchangeInput;
using orvik::physiology::LeafPhotosynthesisInput;
using orvik::physiology::LeafPhysiologyResult;
using orvik::physiology::solve_coupled_leaf_physiology;
using orvik::test::lit_leaf;
using orvik::test::sunlit_exchange;

// Radiates only, through a huge resistance: its balance lies far above 350 K.
LeafEnergyExchangeInput hot_still(float absorbed) {
    // The huge resistance suppresses sensible heat, leaving absorbed = 0.1 sigma T^4 to set the
    // root. An absorbed flux of 2000 puts it near 771 K; a smaller flux can bring it back under
    // 350 K.
    LeafEnergyExchangeInput x = sunlit_exchange(1e9f);
    x.absorbed_shortwave = absorbed;
    x.absorbed_longwave = 0.0f;
    x.emissivity = 0.1f;
    x.sidedness = 1.0f;
    return x;
}

// The energy left over at the leaf's own temperature and conductance.
double imbalance(const LeafPhotosynthesisInput& in, const LeafEnergyExchangeInput& x, double t) {
    // Photosynthesis is evaluated again at t, so the conductance follows the temperature and a
    // difference of two calls gives the total slope, not one at fixed conductance.
    LeafPhotosynthesisInput at = in;
    at.temperature = static_cast<float>(t);
    const LeafPhysiologyResult r = evaluate_leaf_physiology(at, x);
    return double{r.net_radiation} - r.sensible_heat - r.latent_heat;
}

TEST(CoupledLeafPhysiology, ConvergedLeavesCloseTheirBalance) {
    const struct {
        const char* name;
        LeafPhotosynthesisInput in;
        LeafEnergyExchangeInput x;
    } cases[] = {
        {"Farquhar, computed resistance", lit_leaf(1), sunlit_exchange(0.0f)},
        {"Farquhar, given resistance", lit_leaf(1), sunlit_exchange(40.0f)},
        {"Scope, computed resistance", lit_leaf(0), sunlit_exchange(0.0f)},
        {"Scope, from far below",
         [] {
             LeafPhotosynthesisInput in = lit_leaf(0);
             in.temperature = 210.0f;
             return in;
         }(),
         sunlit_exchange(-1.0f)},
    };
    for (const auto& c : cases) {
        const LeafPhysiologyResult r = solve_coupled_leaf_physiology(c.in, c.x);
        ASSERT_EQ(r.photosynthesis.converged, 1) << c.name;
        const double t = r.temperature;
        // Wide enough for single precision, whose spacing near 300 K is about 3e-5 K, yet small
        // enough for a local slope.
        const double h = 0.01;
        const double slope = (imbalance(c.in, c.x, t + h) - imbalance(c.in, c.x, t - h)) / (2.0 * h);
        // The tolerance is in kelvin, so the slope converts it into a flux: at 30 W m-2 K-1 and
        // 1e-3 K, an imbalance of 0.03 W m-2 may remain.
        EXPECT_LE(std::fabs(double{r.net_radiation} - r.sensible_heat - r.latent_heat),
                  std::fabs(slope) * c.in.tolerance)
            << c.name;
        EXPECT_GT(t, 295.0) << c.name;
        EXPECT_LT(t, 320.0) << c.name;
        EXPECT_GT(r.latent_heat, 0.0f) << c.name;
    }
}

// An evaluation takes no temperature step, so the input temperature comes back exactly and the
// uptake equals that of a separate photosynthesis call.
TEST(CoupledLeafPhysiology, EvaluationKeepsTheGivenTemperature) {
    for (const std::uint8_t formulation : {0, 1}) {
        const LeafPhotosynthesisInput in = lit_leaf(formulation);
        const LeafPhysiologyResult r = evaluate_leaf_physiology(in, sunlit_exchange(0.0f));
        EXPECT_EQ(r.temperature, in.temperature);
        EXPECT_EQ(r.photosynthesis.an, leaf_photosynthesis(in).an);
        // Cooler than the air, the leaf gains sensible heat.
        EXPECT_LT(r.sensible_heat, 0.0f);
    }
}

TEST(CoupledLeafPhysiology, StepsAreWindowedAndLimited) {
    LeafPhotosynthesisInput in = lit_leaf(1);
    const LeafEnergyExchangeInput x = sunlit_exchange(0.0f);
    in.temperature = 1000.0f;
    float previous = 1000.0f;
    // Each pass solves again from 1000 K with one more iteration allowed, so successive results
    // are the successive iterates. The first is pulled straight to the 350 K bound, a jump the 10
    // K step limit does not apply to; later ones must keep to that limit.
    for (int n = 1; n <= 6; ++n) {
        in.max_iterations = n;
        const LeafPhysiologyResult r = solve_coupled_leaf_physiology(in, x);
        if (n == 1) {
            EXPECT_EQ(r.temperature, 350.0f);
            EXPECT_EQ(r.photosynthesis.converged, 0);
        } else {
            EXPECT_LE(std::fabs(r.temperature - previous), 10.0f) << n;
        }
        previous = r.temperature;
    }
}

TEST(CoupledLeafPhysiology, UnfinishedSolvesAreNotConverged) {
    const struct {
        const char* name;
        LeafPhotosynthesisInput in;
        LeafEnergyExchangeInput x;
        float temperature;  // NaN: not checked
    } cases[] = {
        {"no iteration",
         [] {
             LeafPhotosynthesisInput in = lit_leaf(1);
             in.max_iterations = 0;
             return in;
         }(),
         sunlit_exchange(0.0f), 290.0f},
        {"zero tolerance",
         [] {
             LeafPhotosynthesisInput in = lit_leaf(1);
             in.tolerance = 0.0f;
             return in;
         }(),
         sunlit_exchange(0.0f), NAN},
        // Held at the window, where the balance does not close.
        {"root above the window", lit_leaf(1), hot_still(2000.0f), 350.0f},
    };
    // Without iterations the 290 K start is returned untouched. At the window bound the
    // temperature stands still, but that alone must not count as convergence.
    for (const auto& c : cases) {
        const LeafPhysiologyResult r = solve_coupled_leaf_physiology(c.in, c.x);
        EXPECT_EQ(r.photosynthesis.converged, 0) << c.name;
        if (!std::isnan(c.temperature)) {
            EXPECT_EQ(r.temperature, c.temperature) << c.name;
        }
    }
    // A root just inside the window converges.
    const double t = 349.5;
    // The absorbed flux is the emission at 349.5 K, 0.1 sigma T^4 = 84.6 W m-2, which places the
    // root half a kelvin below the bound.
    const LeafPhysiologyResult inside =
        solve_coupled_leaf_physiology(lit_leaf(1), hot_still(static_cast<float>(0.1 * 5.6703744e-8 * t * t * t * t)));
    EXPECT_EQ(inside.photosynthesis.converged, 1);
    EXPECT_NEAR(inside.temperature, t, 0.05);
}

}  // namespace
