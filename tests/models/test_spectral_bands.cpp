/*
 * Exercises the two stages of band integration: compile_srf_table resamples each SRF onto the
 * simulation grid and normalises it into a row of weights, and apply_srf_table multiplies rows of
 * spectral values by those weights. Weights are stored band after band, and output is stored row
 * after row with one value per band. The tests fix the numbers for small grids, the exact error
 * texts with their precedence, and agreement with a plain serial sum. The last test covers the
 * separate check on array shapes.
 */
#include "models/spectral_bands.h"
#include "tests/support/expect_error.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <numeric>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using orvik::sensor::apply_srf_table;
using orvik::sensor::compile_srf_table;
using orvik::sensor::SrfTable;
using V = std::vector<float>;

using orvik::test::expect_error;

TEST(SrfTable, TrapezoidWeightsOfAResampledSrf) {
    // SRF [450, 650] resampled on 400..700 is [0, 1, 1, 0]; trapezoid halves
    // give [0, 50, 50, 0] before normalisation.
    const SrfTable table = compile_srf_table({400, 500, 600, 700}, {{450, 650}}, {{1, 1}});
    EXPECT_EQ(table.wavelength_count, 4);
    EXPECT_EQ(table.band_count, 1);
    EXPECT_EQ(table.weights, (V{0.0f, 0.5f, 0.5f, 0.0f}));
    float out = 0.0f;
    const V values{1, 2, 3, 4};
    // One row of values gives one output per band: 0.5 * 2 + 0.5 * 3 = 2.5, with the outer two
    // samples weighted 0.
    apply_srf_table(values.data(), 1, table, &out);
    EXPECT_EQ(out, 2.5f);
}

TEST(SrfTable, RowsAreNormalisedAndInterpolated) {
    // A triangular SRF and a ramp on an uneven grid: each row sums to 1 within
    // a few single-precision ulps of the largest weight.
    const V grid{400, 410, 430, 460, 500, 550};
    // The three bands cover different cases: a flat SRF over the whole grid, a triangle whose
    // nodes fall between grid points, and a narrow SRF whose ends coincide with the grid points
    // 430 and 460.
    const SrfTable table =
        compile_srf_table(grid, {{400, 550}, {405, 455, 505}, {430, 460}}, {{1, 1}, {0, 2, 0}, {0.5, 0.5}});
    ASSERT_EQ(table.band_count, 3);
    for (int b = 0; b < 3; ++b) {
        // Band b owns the six weights from b * 6 up to, but not including, (b + 1) * 6, because
        // the grid has six wavelengths.
        const float sum = std::accumulate(table.weights.begin() + b * 6, table.weights.begin() + (b + 1) * 6, 0.0f);
        EXPECT_NEAR(sum, 1.0f, 4e-7f) << "band " << b;
    }
    // Band 1 at 430 nm: halfway up the ramp from 405 (0) to 455 (2) -> 1.0;
    // at 400 and 550 nm it is outside the SRF domain -> weight 0.
    EXPECT_EQ(table.weights[6 + 0], 0.0f);
    EXPECT_EQ(table.weights[6 + 5], 0.0f);
    EXPECT_GT(table.weights[6 + 2], 0.0f);
}

// An SRF needs at least two increasing samples, so the first sits just below 500. That 1e-4 nm
// overhang is accepted because the coverage tolerance at 500 is about 4.8e-4. A lone grid point
// has no interval to integrate over, hence the special weight.
TEST(SrfTable, SingleSimulationWavelength) {
    // One wavelength: the weight is the resampled response, normalised to 1.
    const SrfTable table = compile_srf_table({500}, {{499.9999f, 500}}, {{0.25f, 0.25f}});
    EXPECT_EQ(table.weights, V{1.0f});
}

TEST(SrfTable, CoverageToleranceIsTwoToTheMinusTwentyRelative) {
    // tol = max(|w0|, |wn|, 1) * 2^-20; for an SRF ending at 500 about 4.8e-4.
    EXPECT_NO_THROW(compile_srf_table({400, 500, 600, 700}, {{399.9999f, 500}}, {{1, 1}}));
    // At 700 the tolerance grows to about 6.7e-4, so an overhang of 0.0004 passes, while the 0.01
    // overhangs below fail at either end.
    EXPECT_NO_THROW(compile_srf_table({400, 500, 600, 700}, {{600, 700.0004f}}, {{1, 1}}));
    expect_error<std::invalid_argument>([] { compile_srf_table({400, 500, 600, 700}, {{399.99f, 500}}, {{1, 1}}); },
                                        "simulation wavelengths must cover every SRF domain");
    expect_error<std::invalid_argument>([] { compile_srf_table({400, 500, 600, 700}, {{600, 700.01f}}, {{1, 1}}); },
                                        "simulation wavelengths must cover every SRF domain");
}

// Some rows break two rules at once to fix the order: the grid {400, -1} is also decreasing, yet
// must report the non-positive value. The SRF {410, 420} is covered by its grid but lies between
// 400 and 500, so no grid point samples it and there would be no weight to normalise.
TEST(SrfTable, RejectsInvalidTablesInOrder) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const struct {
        V grid;
        std::vector<V> w, r;
        const char* message;
    } cases[] = {
        {{}, {{1, 2}}, {{1, 1}}, "simulation wavelengths cannot be empty"},
        {{400, -1}, {{1, 2}}, {{1, 1}}, "simulation wavelengths must be finite and positive"},
        {{500, 400}, {{1, 2}}, {{1, 1}}, "simulation wavelengths must be strictly increasing"},
        {{400, 500}, {}, {}, "SRF wavelength and response band lists must be non-empty and have equal lengths"},
        {{400, 500},
         {{400, 500}},
         {},
         "SRF wavelength and response band lists must be non-empty and have equal lengths"},
        {{400, 500}, {{}}, {{}}, "SRF wavelengths cannot be empty"},
        {{400, 500}, {{450, 440}}, {{1, 1}}, "SRF wavelengths must be strictly increasing"},
        {{400, 500}, {{400, 500}}, {{1}}, "each SRF response must match its wavelength count"},
        {{400, 500}, {{450}}, {{1}}, "each SRF requires at least two wavelength samples"},
        {{400, 500}, {{400, 500}}, {{1, nan}}, "SRF responses must be finite and non-negative"},
        {{400, 500}, {{400, 500}}, {{-1, 1}}, "SRF responses must be finite and non-negative"},
        {{400, 500}, {{400, 500}}, {{0, 0}}, "each SRF response must contain a positive value"},
        {{400, 500, 600}, {{410, 420}}, {{1, 1}}, "SRF has zero overlap with simulation wavelengths"},
        // A band after a valid one is checked just the same.
        {{400, 500}, {{400, 500}, {400, 501}}, {{1, 1}, {1, 1}}, "simulation wavelengths must cover every SRF domain"},
    };
    // Messages are compared as well as the exception type, since every rejection here throws the
    // same type.
    for (const auto& c : cases) {
        expect_error<std::invalid_argument>([&] { compile_srf_table(c.grid, c.w, c.r); }, c.message);
    }
}

TEST(SrfTable, ApplyChecksBuffersAndTable) {
    const SrfTable table = compile_srf_table({400, 500}, {{400, 500}}, {{1, 1}});
    float x[2] = {1, 1}, y = 0;
    expect_error<std::invalid_argument>([&] { apply_srf_table(nullptr, 1, table, &y); },
                                        "SRF integration buffers cannot be null");
    expect_error<std::invalid_argument>([&] { apply_srf_table(x, 1, table, nullptr); },
                                        "SRF integration buffers cannot be null");
    // Dropping one weight from a copy leaves 1 where 1 band times 2 wavelengths needs 2, so the
    // size no longer agrees with the counts.
    SrfTable broken = table;
    broken.weights.pop_back();
    expect_error<std::invalid_argument>([&] { apply_srf_table(x, 1, broken, &y); }, "compiled SRF table is invalid");
    // A default-constructed table is refused too, so a table has to be compiled before it is
    // applied.
    expect_error<std::invalid_argument>([&] { apply_srf_table(x, 1, SrfTable{}, &y); },
                                        "compiled SRF table is invalid");
    // Zero rows touch nothing.
    y = -7.0f;
    // The marker -7 cannot be confused with a computed result, which would be 1 for these inputs.
    apply_srf_table(x, 0, table, &y);
    EXPECT_EQ(y, -7.0f);
}

TEST(SrfTable, ManyRowsMatchASerialDoubleSum) {
    // Rows enough for several chunks on every thread; fixed seed.
    const V grid{400, 450, 500, 550, 600, 650, 700};
    const SrfTable table = compile_srf_table(grid, {{400, 700}, {450, 520, 610}}, {{1, 1}, {0.2f, 1, 0.1f}});
    // 10007 is prime, so no chunk size between 2 and 10006 divides it and the final chunk is a
    // short one.
    const std::size_t rows = 10007;
    std::mt19937 rng(1234);
    std::uniform_real_distribution<float> dist(0.0f, 10.0f);
    V values(rows * grid.size());
    for (float& v : values) v = dist(rng);
    V out(rows * 2);
    apply_srf_table(values.data(), rows, table, out.data());
    for (std::size_t i = 0; i < rows; ++i) {
        for (int b = 0; b < 2; ++b) {
            double sum = 0.0;
            for (std::size_t j = 0; j < grid.size(); ++j) {
                // The product of two floats is exact in double, so only the additions round. Their
                // order over j therefore decides the last bits, and summing in another order, or
                // in single precision, could break the exact comparison below.
                sum += double(table.weights[b * grid.size() + j]) * double(values[i * grid.size() + j]);
            }
            // ASSERT stops at the first mismatch instead of reporting up to 20014 of them.
            ASSERT_EQ(out[i * 2 + b], static_cast<float>(sum)) << "row " << i;  // same order, so bit-identical
        }
    }
}

// The input's rank is checked first, then the grid's rank, then the match of sizes: an input
// without dimensions is reported even when the grid is {4, 1}. Only the last dimension has to
// match, so {4, 3} with a grid of 4 fails. A zero-length grid passes here, although
// compile_srf_table refuses an empty one.
TEST(SrfInputShape, RefusesTheFirstBadShapeInOrder) {
    using Shape = std::vector<std::int64_t>;
    const struct {
        Shape values, grid;
        const char* message;  // nullptr: accepted
    } cases[] = {
        {{3, 4}, {4}, nullptr},
        {{4}, {4}, nullptr},
        {{2, 0}, {0}, nullptr},
        {{}, {4}, "SRF input must have at least one dimension"},
        {{}, {4, 1}, "SRF input must have at least one dimension"},
        {{3, 4}, {}, "simulation wavelengths must be one-dimensional"},
        {{3, 4}, {4, 1}, "simulation wavelengths must be one-dimensional"},
        {{3, 4}, {3}, "SRF input's last dimension must match simulation wavelengths"},
        {{4, 3}, {4}, "SRF input's last dimension must match simulation wavelengths"},
    };
    for (const auto& c : cases) {
        const auto check = [&] { orvik::sensor::check_srf_input_shape(c.values, c.grid); };
        if (c.message == nullptr) {
            EXPECT_NO_THROW(check());
        } else {
            expect_error<std::invalid_argument>(check, c.message);
        }
    }
}

}  // namespace
