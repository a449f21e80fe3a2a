/*
 * Resamples absorption, scattering and asymmetry onto the requested wavelengths and derives a
 * thermal source from absorption and temperature. Temperature, grid and coefficients are validated
 * up front, because the interpolation relies on them without checking again; each requested
 * wavelength is tested just before it is used. A failed check throws std::invalid_argument, so the
 * caller never receives a partly filled spectrum.
 */
#include "models/homogeneous_spectrum.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <stdexcept>

#include "core/device/planck.h"

namespace orvik::medium {

namespace {

enum class CoefficientKind { non_negative, asymmetry };

// Accepts either one value, constant over wavelength, or one value per grid point: a grid of 3
// takes 1 or 3 values and rejects 2. With an empty grid only the single value passes.
void check_coefficients(const std::vector<float>& values, std::size_t grid_size, CoefficientKind kind) {
    if (values.empty() || (values.size() != 1 && values.size() != grid_size)) {
        throw std::invalid_argument("spectral coefficients require explicit matching wavelengths");
    }
    for (const float v : values) {
        const bool valid = kind == CoefficientKind::asymmetry ? std::isfinite(v) && std::fabs(v) < 1.0f
                                                              : std::isfinite(v) && v >= 0.0f;
        if (!valid) {
            throw std::invalid_argument("invalid homogeneous spectral coefficient");
        }
    }
}

// Linear interpolation at x, which the caller has checked lies on the grid.
float interpolate(const std::vector<float>& grid, const std::vector<float>& values, float x) {
    // Returns before the grid is touched, which is what makes an empty grid usable.
    if (values.size() == 1) {
        return values[0];
    }
    // Finds the first grid point not below x; since x is at most the last point, i stays a valid
    // index. On a grid 400, 500, 600, x = 525 gives i = 2 and t = 0.25, so the result is 0.75 of
    // values[1] plus 0.25 of values[2].
    const auto i = static_cast<std::size_t>(std::lower_bound(grid.begin(), grid.end(), x) - grid.begin());
    // Here x equals the first grid point, and i - 1 would wrap around.
    if (i == 0) {
        return values[0];
    }
    const float t = (x - grid[i - 1]) / (grid[i] - grid[i - 1]);
    return (1.0f - t) * values[i - 1] + t * values[i];
}

}  // namespace

HomogeneousSpectrum compile_homogeneous_spectrum(const std::vector<float>& grid_nm,
                                                 const std::vector<float>& absorption,
                                                 const std::vector<float>& scattering,
                                                 const std::vector<float>& asymmetry,
                                                 const std::vector<float>& requested_nm, float temperature_k) {
    if (!std::isfinite(temperature_k) || temperature_k < 0.0f) {
        throw std::invalid_argument("invalid homogeneous temperature in native precision");
    }
    if (requested_nm.empty()) {
        throw std::invalid_argument("empty requested wavelengths");
    }
    // Strict increase keeps the interpolation's divisor above zero and the binary search valid; an
    // empty grid passes.
    for (std::size_t i = 0; i < grid_nm.size(); ++i) {
        const float w = grid_nm[i];
        if (!std::isfinite(w) || !(w > 0.0f) || (i > 0 && !(w > grid_nm[i - 1]))) {
            throw std::invalid_argument("wavelength grid must increase strictly in nm");
        }
    }
    check_coefficients(absorption, grid_nm.size(), CoefficientKind::non_negative);
    check_coefficients(scattering, grid_nm.size(), CoefficientKind::non_negative);
    check_coefficients(asymmetry, grid_nm.size(), CoefficientKind::asymmetry);

    const std::size_t n = requested_nm.size();
    HomogeneousSpectrum spectrum;
    // Four consecutive blocks of n values: with n = 3, the asymmetry of wavelength 1 sits at index
    // 2 * 3 + 1 = 7.
    spectrum.values.assign(4 * n, 0.0f);
    for (std::size_t k = 0; k < n; ++k) {
        const float x = requested_nm[k];
        const bool covered =
            std::isfinite(x) && x > 0.0f && (grid_nm.empty() || (x >= grid_nm.front() && x <= grid_nm.back()));
        if (!covered) {
            throw std::invalid_argument("requested wavelength outside medium coverage; no extrapolation performed");
        }
        const float a = interpolate(grid_nm, absorption, x);
        const float s = interpolate(grid_nm, scattering, x);
        const float g = interpolate(grid_nm, asymmetry, x);
        // Zero absorption emits nothing, whatever Planck's law would give.
        const float source =
            a > 0.0f && temperature_k > 0.0f ? planck_spectral_radiance_nm(x, temperature_k) * a : 0.0f;
        if (!std::isfinite(source)) {
            throw std::invalid_argument("homogeneous source overflows native precision");
        }
        // Two finite floats can still overflow when added, for example 2e38 + 2e38.
        const float extinction = a + s;
        if (!std::isfinite(extinction)) {
            throw std::invalid_argument("extinction overflows native precision");
        }
        spectrum.values[k] = a;
        spectrum.values[n + k] = s;
        spectrum.values[2 * n + k] = g;
        spectrum.values[3 * n + k] = source;
        // Takes the largest sum at one wavelength, not the sum of separate maxima: (a, s) of (1,
        // 2) and (3, 0.5) give 3.5, not 5.
        spectrum.max_extinction = std::max(spectrum.max_extinction, extinction);
        spectrum.max_scattering = std::max(spectrum.max_scattering, s);
    }
    return spectrum;
}

}  // namespace orvik::medium
