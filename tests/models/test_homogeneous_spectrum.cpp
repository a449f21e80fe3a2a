/*
 * Checks the step that resamples absorption, scattering and asymmetry from a wavelength grid onto
 * the requested wavelengths and adds a thermal source. For n requested wavelengths the values form
 * one flat array of four blocks of n, in that order with the source last. A list with a single
 * value is a constant and needs no matching grid. Invalid input ends in an exception whose text
 * names the failed check, so the rejection table also fixes which check comes first.
 */
#include "models/homogeneous_spectrum.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/device/planck.h"

namespace {

using orvik::medium::compile_homogeneous_spectrum;
using V = std::vector<float>;

TEST(HomogeneousSpectrum, InterpolatesAndReportsMajorants) {
    // Values chosen exact in binary so the interpolation compares exactly.
    const auto s = compile_homogeneous_spectrum({400.0f, 500.0f, 600.0f}, {0.0f, 1.0f, 3.0f}, {0.5f},
                                                {0.0f, 0.25f, 0.5f}, {450.0f, 500.0f, 575.0f, 400.0f}, 0.0f);
    // At 575 nm the weight between 500 and 600 is 0.75, so absorption is 1 + 0.75 * 2 = 2.5 and
    // asymmetry is 0.25 + 0.75 * 0.25 = 0.4375. The request is not sorted, and the results keep
    // its order. Temperature 0 leaves the source block at zero.
    EXPECT_EQ(s.values, (V{0.5f, 1.0f, 2.5f, 0.0f, 0.5f, 0.5f, 0.5f, 0.5f, 0.125f, 0.25f, 0.4375f, 0.0f, 0.0f, 0.0f,
                           0.0f, 0.0f}));
    // The maximum is over the requested wavelengths: 2.5 + 0.5 = 3.0 at 575 nm. The grid point at
    // 600 nm, which was not requested, would give 3.5.
    EXPECT_EQ(s.max_extinction, 3.0f);
    EXPECT_EQ(s.max_scattering, 0.5f);
}

TEST(HomogeneousSpectrum, ThermalSourceIsAbsorptionTimesPlanck) {
    // Constants on an empty grid: any positive wavelength is covered.
    const auto s = compile_homogeneous_spectrum({}, {2.0f}, {0.0f}, {0.0f}, {10000.0f, 8000.0f}, 300.0f);
    // With two wavelengths the source block starts at index 3 * 2 = 6, so this is the source at
    // 10000 nm.
    EXPECT_EQ(s.values[6], 2.0f * orvik::planck_spectral_radiance_nm(10000.0f, 300.0f));
    // The fixed number checks the Planck function itself, which the exact comparison above takes
    // as given.
    EXPECT_NEAR(s.values[6], 2.0 * 9.9240e-3, 2.0 * 9.9240e-7);  // 1e-4 relative
    EXPECT_EQ(s.max_extinction, 2.0f);
    EXPECT_EQ(s.max_scattering, 0.0f);
    // No absorption, no emission, whatever the temperature.
    const auto dark = compile_homogeneous_spectrum({}, {0.0f}, {1.0f}, {0.0f}, {10000.0f}, 5000.0f);
    EXPECT_EQ(dark.values[3], 0.0f);
}

// The first row has a bad temperature, empty coefficients and no requested wavelength; the
// temperature must be the fault reported.
TEST(HomogeneousSpectrum, RejectsInvalidInputsInOrder) {
    const float inf = std::numeric_limits<float>::infinity();
    // NaN compares false with any number, so a check written as "reject if next <= previous" would
    // let it pass. The NaN rows guard the temperature and grid checks against that.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Finite by itself, so it passes the coefficient check, but the sum of two overflows to
    // infinity in float, as the extinction row needs.
    const float big = std::numeric_limits<float>::max();
    const V grid{400.0f, 500.0f};
    const struct {
        V grid, a, s, g, requested;
        float temperature;
        const char* message;
    } cases[] = {
        {grid, {}, {}, {}, {}, -1.0f, "invalid homogeneous temperature in native precision"},
        {grid, {1}, {0}, {0}, {450}, nan, "invalid homogeneous temperature in native precision"},
        {grid, {1}, {0}, {0}, {450}, inf, "invalid homogeneous temperature in native precision"},
        {grid, {1}, {0}, {0}, {}, 300.0f, "empty requested wavelengths"},
        {{500, 400}, {1}, {0}, {0}, {450}, 0.0f, "wavelength grid must increase strictly in nm"},
        {{400, 400}, {1}, {0}, {0}, {400}, 0.0f, "wavelength grid must increase strictly in nm"},
        {{0, 400}, {1}, {0}, {0}, {400}, 0.0f, "wavelength grid must increase strictly in nm"},
        {{400, nan}, {1}, {0}, {0}, {400}, 0.0f, "wavelength grid must increase strictly in nm"},
        {{400, 500, 600}, {1, 2}, {0}, {0}, {450}, 0.0f, "spectral coefficients require explicit matching wavelengths"},
        {grid, {}, {0}, {0}, {450}, 0.0f, "spectral coefficients require explicit matching wavelengths"},
        {{}, {1, 2}, {0}, {0}, {450}, 0.0f, "spectral coefficients require explicit matching wavelengths"},
        {grid, {-1}, {0}, {0}, {450}, 0.0f, "invalid homogeneous spectral coefficient"},
        {grid, {1}, {inf}, {0}, {450}, 0.0f, "invalid homogeneous spectral coefficient"},
        {grid, {1}, {0}, {1}, {450}, 0.0f, "invalid homogeneous spectral coefficient"},
        {grid, {1}, {0}, {-1}, {450}, 0.0f, "invalid homogeneous spectral coefficient"},
        // Lists are checked one at a time: a bad value in the first wins over a bad length in the second.
        {grid, {-1}, {1, 2, 3}, {0}, {450}, 0.0f, "invalid homogeneous spectral coefficient"},
        {grid,
         {1},
         {0},
         {0},
         {500.01f},
         0.0f,
         "requested wavelength outside medium coverage; no extrapolation performed"},
        {grid,
         {1},
         {0},
         {0},
         {399.99f},
         0.0f,
         "requested wavelength outside medium coverage; no extrapolation performed"},
        {{}, {1}, {0}, {0}, {0}, 0.0f, "requested wavelength outside medium coverage; no extrapolation performed"},
        {{}, {1}, {0}, {0}, {inf}, 0.0f, "requested wavelength outside medium coverage; no extrapolation performed"},
        {{500},
         {1},
         {0},
         {0},
         {500, 501},
         0.0f,
         "requested wavelength outside medium coverage; no extrapolation performed"},
        // lambda T beyond single precision: Planck's law cannot be evaluated.
        {{}, {1}, {0}, {0}, {1e20f}, 1e30f, "homogeneous source overflows native precision"},
        {{}, {big}, {big}, {0}, {450}, 0.0f, "extinction overflows native precision"},
    };
    for (const auto& c : cases) {
        try {
            compile_homogeneous_spectrum(c.grid, c.a, c.s, c.g, c.requested, c.temperature);
            // This records the failure without leaving the loop, so the remaining rows still run.
            ADD_FAILURE() << "expected: " << c.message;
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
        }
    }
}

TEST(HomogeneousSpectrum, EdgesOfTheValidRange) {
    // Asymmetry just inside (-1, 1); a one-point grid covers exactly its wavelength.
    const auto s = compile_homogeneous_spectrum({500.0f}, {1.0f}, {0.0f}, {-0.999f}, {500.0f}, 0.0f);
    EXPECT_EQ(s.values[2], -0.999f);
    // A requested wavelength on a grid point gives the tabulated value exactly.
    const auto t = compile_homogeneous_spectrum({400.0f, 500.0f, 600.0f}, {0.1f, 0.7f, 0.3f}, {0.0f}, {0.0f},
                                                {400.0f, 500.0f, 600.0f}, 0.0f);
    // 0.1, 0.7 and 0.3 have no exact binary form, so a value rebuilt by interpolation could be off
    // by a rounding; equality asks for the table's own float.
    EXPECT_EQ(t.values[0], 0.1f);
    EXPECT_EQ(t.values[1], 0.7f);
    EXPECT_EQ(t.values[2], 0.3f);
}

}  // namespace
