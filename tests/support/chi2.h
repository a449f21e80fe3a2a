// Chi-square goodness-of-fit tests for samplers, in the manner of pbrt's and
// Mitsuba's sampler tests: draw a fixed number of samples from a seeded
// sampler into a histogram over a rectangular domain, integrate the sampler's
// pdf over each cell for the expected counts, merge the cells whose expected
// count is below 5 (where the chi-square approximation fails) and compare the
// statistic's p-value with a Sidak-corrected significance, so that running
// many such tests keeps the chance of a false alarm at the stated level.
//
// A sampler test then reads:
//   const auto r = orvik::test::chi2_sampler_test(grid, kSamples, sampler, pdf, kChi2Alpha, kTests);
//   EXPECT_TRUE(r.passed) << r.summary;
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numeric>
#include <sstream>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace orvik::test {

// The family significance of a file's chi-square tests: the chance that any
// of them raises a false alarm.
inline constexpr double kChi2Alpha = 0.01;

// Returns the regularised upper incomplete gamma function Q(a, x) =
// Gamma(a, x) / Gamma(a), by its series below x = a + 1 and by its continued
// fraction (modified Lentz) above.
inline double regularized_gamma_q(double a, double x) {
    if (x <= 0.0) {
        return 1.0;
    }
    const double log_prefix = -x + a * std::log(x) - std::lgamma(a);
    constexpr double kEps = 1e-15;
    if (x < a + 1.0) {
        double term = 1.0 / a;
        double sum = term;
        for (int n = 1; n < 100000; ++n) {
            term *= x / (a + n);
            sum += term;
            if (std::fabs(term) < std::fabs(sum) * kEps) {
                break;
            }
        }
        return 1.0 - sum * std::exp(log_prefix);
    }
    constexpr double kTiny = 1e-300;
    double b = x + 1.0 - a;
    double c = 1.0 / kTiny;
    double d = 1.0 / b;
    double h = d;
    for (int i = 1; i < 100000; ++i) {
        const double an = -i * (i - a);
        b += 2.0;
        d = an * d + b;
        d = std::fabs(d) < kTiny ? kTiny : d;
        c = b + an / c;
        c = std::fabs(c) < kTiny ? kTiny : c;
        d = 1.0 / d;
        const double delta = d * c;
        h *= delta;
        if (std::fabs(delta - 1.0) < kEps) {
            break;
        }
    }
    return std::exp(log_prefix) * h;
}

// Returns P(X >= statistic) for a chi-square variable X with dof degrees of
// freedom.
inline double chi2_survival(double statistic, int dof) { return regularized_gamma_q(0.5 * dof, 0.5 * statistic); }

// Returns the per-test significance that keeps the chance of at least one
// false rejection among test_count independent tests at `significance`.
inline double sidak_significance(double significance, int test_count) {
    return 1.0 - std::pow(1.0 - significance, 1.0 / std::max(test_count, 1));
}

struct Chi2Result {
    bool passed = false;
    double statistic = 0.0;
    int dof = 0;
    double p_value = 0.0;
    double significance = 0.0;  // per-test level after the Sidak correction
    int merged_cells = 0;       // cells pooled because their expected count was below 5
    std::string summary;
};

// Returns the chi-square test of observed against expected counts (same
// length, expected summing to the sample count). Cells with expected count
// below 5 are pooled, smallest first, until each pool expects at least 5; a
// leftover pool joins the last formed cell. A sample in a cell of zero
// expectation fails the test outright (the sampler leaves the pdf's support).
inline Chi2Result chi2_goodness_of_fit(const std::vector<double>& observed, const std::vector<double>& expected,
                                       double significance, int test_count) {
    Chi2Result result;
    result.significance = sidak_significance(significance, test_count);
    std::ostringstream why;
    if (observed.size() != expected.size()) {
        result.summary = "observed and expected tables differ in size";
        return result;
    }
    std::vector<size_t> order(expected.size());
    std::iota(order.begin(), order.end(), size_t{0});
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return expected[a] < expected[b]; });

    std::vector<std::pair<double, double>> cells;  // (observed, expected)
    double pool_observed = 0.0;
    double pool_expected = 0.0;
    for (const size_t i : order) {
        if (expected[i] <= 0.0) {
            if (observed[i] > 0.0) {
                why << "cell " << i << " has " << observed[i] << " samples but zero probability";
                result.summary = why.str();
                return result;
            }
            continue;
        }
        if (expected[i] < 5.0 || pool_expected > 0.0) {
            pool_observed += observed[i];
            pool_expected += expected[i];
            ++result.merged_cells;
            if (pool_expected >= 5.0) {
                cells.emplace_back(pool_observed, pool_expected);
                pool_observed = 0.0;
                pool_expected = 0.0;
            }
            continue;
        }
        cells.emplace_back(observed[i], expected[i]);
    }
    if (pool_expected > 0.0) {
        if (cells.empty()) {
            cells.emplace_back(pool_observed, pool_expected);
        } else {
            cells.back().first += pool_observed;
            cells.back().second += pool_expected;
        }
    }
    for (const auto& [o, e] : cells) {
        result.statistic += (o - e) * (o - e) / e;
    }
    result.dof = static_cast<int>(cells.size()) - 1;
    if (result.dof < 1) {
        result.summary = "too few cells with an expected count of 5 or more";
        return result;
    }
    result.p_value = chi2_survival(result.statistic, result.dof);
    result.passed = result.p_value >= result.significance;
    why << "chi2 = " << result.statistic << ", dof = " << result.dof << ", p = " << result.p_value
        << (result.passed ? " >= " : " < ") << "level " << result.significance << " (" << result.merged_cells
        << " cells merged)";
    result.summary = why.str();
    return result;
}

// A rectangular domain [x0, x1] x [y0, y1] cut into nx by ny cells; a 1-D
// test uses ny = 1 and ignores y.
struct Chi2Grid {
    double x0 = 0.0;
    double x1 = 1.0;
    int nx = 1;
    double y0 = 0.0;
    double y1 = 1.0;
    int ny = 1;
};

namespace detail {

// Composite Simpson weights for `intervals` (even) sub-intervals.
inline double simpson_weight(int i, int intervals) {
    if (i == 0 || i == intervals) {
        return 1.0;
    }
    return (i % 2 == 1) ? 4.0 : 2.0;
}

}  // namespace detail

// Returns the expected count per cell (row-major, y outer) of sample_count
// samples with density pdf over the grid, each cell integrated by composite
// Simpson with `intervals` sub-intervals per axis. pdf takes (x) when the grid
// is 1-D (ny == 1), else (x, y).
template <class Pdf>
std::vector<double> expected_counts(const Chi2Grid& grid, double sample_count, Pdf&& pdf, int intervals = 16) {
    std::vector<double> expected(static_cast<size_t>(grid.nx) * grid.ny, 0.0);
    const double dx = (grid.x1 - grid.x0) / grid.nx;
    const double dy = (grid.y1 - grid.y0) / grid.ny;
    for (int cy = 0; cy < grid.ny; ++cy) {
        for (int cx = 0; cx < grid.nx; ++cx) {
            double sum = 0.0;
            const double hx = dx / intervals;
            if constexpr (std::is_invocable_v<Pdf, double>) {
                for (int i = 0; i <= intervals; ++i) {
                    sum += detail::simpson_weight(i, intervals) * pdf(grid.x0 + cx * dx + i * hx);
                }
                sum *= hx / 3.0;
            } else {
                const double hy = dy / intervals;
                for (int j = 0; j <= intervals; ++j) {
                    const double y = grid.y0 + cy * dy + j * hy;
                    for (int i = 0; i <= intervals; ++i) {
                        sum += detail::simpson_weight(i, intervals) * detail::simpson_weight(j, intervals) *
                               pdf(grid.x0 + cx * dx + i * hx, y);
                    }
                }
                sum *= hx * hy / 9.0;
            }
            expected[static_cast<size_t>(cy) * grid.nx + cx] = sample_count * sum;
        }
    }
    return expected;
}

// Returns the test of `sample_count` draws of `sample` (returning x, or a
// pair (x, y) for a 2-D grid) against `pdf` over `grid`. A sample outside the
// grid fails the test.
template <class Sampler, class Pdf>
Chi2Result chi2_sampler_test(const Chi2Grid& grid, int64_t sample_count, Sampler&& sample, Pdf&& pdf,
                             double significance, int test_count) {
    std::vector<double> observed(static_cast<size_t>(grid.nx) * grid.ny, 0.0);
    int64_t outside = 0;
    for (int64_t n = 0; n < sample_count; ++n) {
        double x = 0.0;
        double y = grid.y0;
        if constexpr (std::is_arithmetic_v<std::invoke_result_t<Sampler>>) {
            x = static_cast<double>(sample());
        } else {
            const auto xy = sample();
            x = static_cast<double>(xy.first);
            y = static_cast<double>(xy.second);
        }
        const double fx = (x - grid.x0) / (grid.x1 - grid.x0) * grid.nx;
        const double fy = grid.ny == 1 ? 0.0 : (y - grid.y0) / (grid.y1 - grid.y0) * grid.ny;
        // Both ends of the domain belong to it (samplers may return 1.0).
        if (!(fx >= 0.0 && fx <= grid.nx && fy >= 0.0 && fy <= grid.ny)) {
            ++outside;
            continue;
        }
        const int cx = std::min(static_cast<int>(fx), grid.nx - 1);
        const int cy = std::min(static_cast<int>(fy), grid.ny - 1);
        observed[static_cast<size_t>(cy) * grid.nx + cx] += 1.0;
    }
    if (outside > 0) {
        Chi2Result result;
        result.summary = std::to_string(outside) + " samples fell outside the domain";
        return result;
    }
    return chi2_goodness_of_fit(observed, expected_counts(grid, static_cast<double>(sample_count), pdf), significance,
                                test_count);
}

}  // namespace orvik::test
