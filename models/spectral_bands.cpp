/*
 * Turns each sensor band's spectral response into a row of quadrature weights over the simulation
 * wavelengths, then reduces spectra to band values with a matrix product. compile_srf_table checks
 * the grid and hands each band a zeroed row of one shared weight buffer; compile_band fills that
 * row and normalises it. Malformed input is rejected by exceptions during compilation, so the
 * inner product loop carries no checks. apply_srf_table tests pointers and table size before it
 * enters that loop, while apply_srf_table_rows relies on its caller for both.
 */
#include "models/spectral_bands.h"

#include "core/runtime/parallel_for.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace orvik::sensor {

namespace {

// Coverage slack relative to the SRF's wavelength magnitude: 2^-20, a few
// single-precision ulps, so that an SRF tabulated to the same nominal end
// points as the simulation grid but rounded differently still fits.
constexpr float kCoverageRelativeTolerance = 9.536743e-07f;

// Linear resampling of one SRF at x; zero outside its domain.
float resample_srf(const std::vector<float>& w, const std::vector<float>& r, float x) {
    if (x < w.front() || x > w.back()) {
        return 0.0f;
    }
    // The range test above guarantees a knot not below x, so i is a valid index. i is 0 only when
    // x equals the first knot, which has no left neighbour to interpolate from.
    const auto i = static_cast<std::size_t>(std::lower_bound(w.begin(), w.end(), x) - w.begin());
    if (i == 0) {
        return r[0];
    }
    if (w[i] == x) {
        return r[i];
    }
    // With knots 400 and 410, responses 0 and 1, and x = 404, this gives 0 + 4 / 10 * 1 = 0.4.
    // Strictly increasing knots keep the divisor above zero.
    return r[i - 1] + (x - w[i - 1]) / (w[i] - w[i - 1]) * (r[i] - r[i - 1]);
}

// Fills one band's row of x.size() weights. The row must arrive zeroed, because the trapezoid loop
// adds to it.
void compile_band(const std::vector<float>& x, const std::vector<float>& w, const std::vector<float>& r,
                  float* weights) {
    validate_wavelength_grid(w, "SRF");
    if (r.size() != w.size()) {
        throw std::invalid_argument("each SRF response must match its wavelength count");
    }
    if (w.size() < 2) {
        throw std::invalid_argument("each SRF requires at least two wavelength samples");
    }
    bool any_positive = false;
    for (const float v : r) {
        if (!std::isfinite(v) || v < 0.0f) {
            throw std::invalid_argument("SRF responses must be finite and non-negative");
        }
        any_positive = any_positive || v > 0.0f;
    }
    if (!any_positive) {
        throw std::invalid_argument("each SRF response must contain a positive value");
    }
    // For an SRF ending at 1000 the slack is about 0.00095. It only relaxes the coverage test;
    // resample_srf still returns zero outside the SRF's own domain.
    const float tol = std::max({std::fabs(w.front()), std::fabs(w.back()), 1.0f}) * kCoverageRelativeTolerance;
    if (w.front() + tol < x.front() || w.back() - tol > x.back()) {
        throw std::invalid_argument("simulation wavelengths must cover every SRF domain");
    }

    const std::size_t n = x.size();
    std::vector<float> s(n);
    for (std::size_t j = 0; j < n; ++j) {
        s[j] = resample_srf(w, r, x[j]);
    }
    float total = 0.0f;
    // A single grid point has no interval to integrate, so its response stands in as the weight
    // and normalises to 1.
    if (n == 1) {
        weights[0] = s[0];
        total = s[0];
    } else {
        // Each interval gives half its width times the response to either end. Grid 400, 410, 430
        // with responses 0, 1, 0.5 yields weights 0, 15, 5 and total 20, normalised to 0, 0.75,
        // 0.25.
        for (std::size_t j = 1; j < n; ++j) {
            const float d = x[j] - x[j - 1];
            const float left = 0.5f * s[j - 1] * d;
            const float right = 0.5f * s[j] * d;
            weights[j - 1] += left;
            weights[j] += right;
            total += left;
            total += right;
        }
    }
    // Coverage alone does not ensure overlap: an SRF spanning 401 to 409 on a grid of 400 and 410
    // samples to zero everywhere. The negated comparison also rejects NaN.
    if (!(total > 0.0f) || !std::isfinite(total)) {
        throw std::invalid_argument("SRF has zero overlap with simulation wavelengths");
    }
    const float inverse = 1.0f / total;
    for (std::size_t j = 0; j < n; ++j) {
        weights[j] *= inverse;
    }
}

}  // namespace

void validate_wavelength_grid(const std::vector<float>& grid, const std::string& name) {
    if (grid.empty()) {
        throw std::invalid_argument(name + " wavelengths cannot be empty");
    }
    for (std::size_t i = 0; i < grid.size(); ++i) {
        if (!std::isfinite(grid[i]) || !(grid[i] > 0.0f)) {
            throw std::invalid_argument(name + " wavelengths must be finite and positive");
        }
        // Strict order supports the binary search in resample_srf, and excluding duplicates
        // prevents a zero interval width there.
        if (i > 0 && !(grid[i] > grid[i - 1])) {
            throw std::invalid_argument(name + " wavelengths must be strictly increasing");
        }
    }
}

SrfTable compile_srf_table(const std::vector<float>& simulation_wavelengths,
                           const std::vector<std::vector<float>>& band_wavelengths,
                           const std::vector<std::vector<float>>& band_responses) {
    validate_wavelength_grid(simulation_wavelengths, "simulation");
    if (band_wavelengths.empty() || band_wavelengths.size() != band_responses.size()) {
        throw std::invalid_argument("SRF wavelength and response band lists must be non-empty and have equal lengths");
    }
    const std::size_t n = simulation_wavelengths.size();
    const std::size_t bands = band_wavelengths.size();
    // Counts are stored as i32 (the table's layout); larger inputs cannot be indexed.
    if (n > INT32_MAX || bands > INT32_MAX) {
        throw std::invalid_argument("compiled SRF table is invalid");
    }
    SrfTable table;
    table.wavelength_count = static_cast<int32_t>(n);
    table.band_count = static_cast<int32_t>(bands);
    table.weights.assign(n * bands, 0.0f);
    for (std::size_t b = 0; b < bands; ++b) {
        compile_band(simulation_wavelengths, band_wavelengths[b], band_responses[b], table.weights.data() + b * n);
    }
    return table;
}

void apply_srf_table_rows(const float* values, std::size_t rows, const SrfTable& table, float* output) {
    const auto n = static_cast<std::size_t>(table.wavelength_count);
    const auto bands = static_cast<std::size_t>(table.band_count);
    const float* weights = table.weights.data();
    // Rows worth a thread: some 64 K multiply-adds.
    const std::size_t grain = std::max<std::size_t>(1, (std::size_t{1} << 16) / std::max<std::size_t>(1, n * bands));
    const unsigned threads = default_thread_count();
    // Each chunk writes only the output rows in its own range, so threads need no locking. With
    // 100 wavelengths and 4 bands the grain is 65536 / 400 = 163 rows.
    parallel_for(rows, balanced_chunk(rows, threads, grain), threads, [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) {
            const float* row = values + i * n;
            float* out = output + i * bands;
            for (std::size_t b = 0; b < bands; ++b) {
                const float* w = weights + b * n;
                // A product of two floats is exact in double, so rounding enters only through the
                // sum and the final narrowing.
                double sum = 0.0;
                for (std::size_t j = 0; j < n; ++j) {
                    sum += static_cast<double>(w[j]) * static_cast<double>(row[j]);
                }
                out[b] = static_cast<float>(sum);
            }
        }
    });
}

void check_srf_input_shape(std::span<const std::int64_t> values_shape,
                           std::span<const std::int64_t> simulation_wavelengths_shape) {
    // Must come first, since back() on an empty shape is undefined.
    if (values_shape.empty()) {
        throw std::invalid_argument("SRF input must have at least one dimension");
    }
    if (simulation_wavelengths_shape.size() != 1) {
        throw std::invalid_argument("simulation wavelengths must be one-dimensional");
    }
    if (values_shape.back() != simulation_wavelengths_shape[0]) {
        throw std::invalid_argument("SRF input's last dimension must match simulation wavelengths");
    }
}

void apply_srf_table(const float* values, std::size_t rows, const SrfTable& table, float* output) {
    if (values == nullptr || output == nullptr) {
        throw std::invalid_argument("SRF integration buffers cannot be null");
    }
    // The sign tests run before the casts, which would turn a negative count into a huge size.
    if (table.wavelength_count <= 0 || table.band_count <= 0 ||
        table.weights.size() !=
            static_cast<std::size_t>(table.wavelength_count) * static_cast<std::size_t>(table.band_count)) {
        throw std::invalid_argument("compiled SRF table is invalid");
    }
    apply_srf_table_rows(values, rows, table, output);
}

}  // namespace orvik::sensor
