// Checks of the chi-square test library itself: a statistical test that
// cannot fail proves nothing.
#include "tests/support/chi2.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>

namespace {

using orvik::test::Chi2Grid;

// SplitMix64 (Steele et al. 2014): a fixed-seed uniform source independent
// of the library under test.
struct SplitMix {
    uint64_t s;
    double next() {
        uint64_t z = (s += 0x9E3779B97F4A7C15ULL);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
        z ^= z >> 31;
        return static_cast<double>(z >> 11) * 0x1.0p-53;
    }
};

// Significance 1% over the tests of this file.
using orvik::test::kChi2Alpha;
constexpr int kTests = 3;

TEST(Chi2Distribution, SurvivalMatchesTabulatedQuantiles) {
    // 95% and 99% quantiles of chi-square tables.
    EXPECT_NEAR(orvik::test::chi2_survival(3.841459, 1), 0.05, 1e-6);
    EXPECT_NEAR(orvik::test::chi2_survival(18.307038, 10), 0.05, 1e-6);
    EXPECT_NEAR(orvik::test::chi2_survival(135.806723, 100), 0.01, 1e-6);
    EXPECT_NEAR(orvik::test::chi2_survival(0.0, 4), 1.0, 1e-12);
}

TEST(Chi2Distribution, SidakLevelKeepsTheFamilyLevel) {
    const double per_test = orvik::test::sidak_significance(0.01, 10);
    EXPECT_NEAR(1.0 - std::pow(1.0 - per_test, 10), 0.01, 1e-12);
    EXPECT_NEAR(orvik::test::sidak_significance(0.01, 1), 0.01, 1e-15);
}

TEST(Chi2GoodnessOfFit, AcceptsASamplerOfItsOwnDensity) {
    // 2x on [0, 1] by inversion, 1e5 samples in 50 cells.
    SplitMix rng{1};
    const auto r = orvik::test::chi2_sampler_test(
        Chi2Grid{0.0, 1.0, 50}, 100000, [&] { return std::sqrt(rng.next()); }, [](double x) { return 2.0 * x; },
        kChi2Alpha, kTests);
    EXPECT_TRUE(r.passed) << r.summary;
    // Cell 0 expects 1e5 / 2500 = 40 samples: nothing to merge.
    EXPECT_EQ(r.merged_cells, 0);
}

TEST(Chi2GoodnessOfFit, RejectsASlightlyWrongDensity) {
    // The sampler draws 2x; the claimed pdf is 1.9x + 0.05, off by 5% at the
    // ends. With 1e6 samples the test must see it.
    SplitMix rng{2};
    const auto r = orvik::test::chi2_sampler_test(
        Chi2Grid{0.0, 1.0, 50}, 1000000, [&] { return std::sqrt(rng.next()); }, [](double x) { return 1.9 * x + 0.05; },
        kChi2Alpha, kTests);
    EXPECT_FALSE(r.passed) << r.summary;
}

TEST(Chi2GoodnessOfFit, MergesCellsOfSmallExpectation) {
    // 3x^2 on a 2-D grid of 40 x 4 cells with 2000 samples: the first cells
    // in x expect far fewer than 5 samples and are pooled.
    SplitMix rng{3};
    const auto r = orvik::test::chi2_sampler_test(
        Chi2Grid{0.0, 1.0, 40, 0.0, 1.0, 4}, 2000,
        [&] {
            const double x = std::cbrt(rng.next());
            return std::pair{x, rng.next()};
        },
        [](double x, double) { return 3.0 * x * x; }, kChi2Alpha, kTests);
    EXPECT_TRUE(r.passed) << r.summary;
    EXPECT_GT(r.merged_cells, 10);
}

TEST(Chi2GoodnessOfFit, SamplesWhereThePdfIsZeroFail) {
    const std::vector<double> observed{10, 10, 1};
    const std::vector<double> expected{10.5, 10.5, 0};
    EXPECT_FALSE(orvik::test::chi2_goodness_of_fit(observed, expected, kChi2Alpha, 1).passed);
}

TEST(Chi2GoodnessOfFit, SamplesOutsideTheDomainFail) {
    SplitMix rng{4};
    const auto r = orvik::test::chi2_sampler_test(
        Chi2Grid{0.0, 1.0, 10}, 1000, [&] { return 1.5 * rng.next(); }, [](double) { return 1.0; }, kChi2Alpha, 1);
    EXPECT_FALSE(r.passed);
}

}  // namespace
