#include "core/device/planck.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

// Reference in double precision from the CODATA constants, per nm.
double planck_reference(double wavelength_nm, double temperature_k) {
    const double h = 6.62607015e-34, c = 299792458.0, k = 1.380649e-23;
    const double lambda_m = wavelength_nm * 1e-9;
    const double per_m = 2.0 * h * c * c / std::pow(lambda_m, 5) / std::expm1(h * c / (lambda_m * k * temperature_k));
    return per_m * 1e-9;
}

TEST(Planck, MatchesTheDoublePrecisionLaw) {
    // Thermal infrared to visible and cold to solar temperatures, including
    // both sides of the y = 20 switch (y = 14387769 / (lambda T)).
    const struct {
        double wavelength_nm, temperature_k;
    } cases[] = {{10000.0, 300.0}, {4000.0, 250.0}, {500.0, 5778.0}, {1000.0, 700.0},
                 {650.0, 1100.0},  {1e6, 300.0},    {3000.0, 5000.0}};
    for (const auto& c : cases) {
        const double expected = planck_reference(c.wavelength_nm, c.temperature_k);
        const double got = orvik::planck_spectral_radiance_nm(static_cast<float>(c.wavelength_nm),
                                                              static_cast<float>(c.temperature_k));
        // Single-precision evaluation of exp(~40): a few 1e-6 relative; 1e-4
        // also absorbs the rounded constants.
        EXPECT_NEAR(got / expected, 1.0, 1e-4) << c.wavelength_nm << " nm, " << c.temperature_k << " K";
    }
    // The textbook value B(10 um, 300 K) = 9.924e-3 W m-2 sr-1 nm-1.
    EXPECT_NEAR(orvik::planck_spectral_radiance_nm(10000.0f, 300.0f), 9.9240e-3, 9.9240e-7);
}

TEST(Planck, NoEmissionWithoutPositiveTemperatureOrWavelength) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    EXPECT_EQ(orvik::planck_spectral_radiance_nm(500.0f, 0.0f), 0.0f);
    EXPECT_EQ(orvik::planck_spectral_radiance_nm(500.0f, -10.0f), 0.0f);
    EXPECT_EQ(orvik::planck_spectral_radiance_nm(0.0f, 300.0f), 0.0f);
    EXPECT_EQ(orvik::planck_spectral_radiance_nm(nan, 300.0f), 0.0f);
    EXPECT_EQ(orvik::planck_spectral_radiance_nm(500.0f, nan), 0.0f);
    // Far in the Wien tail the radiance underflows to 0 rather than NaN.
    EXPECT_EQ(orvik::planck_spectral_radiance_nm(1.0f, 1.0f), 0.0f);
}

TEST(Planck, OverflowIsReportedAsInfinity) {
    // lambda T beyond single precision makes y 0; the result is +inf, not NaN.
    EXPECT_TRUE(std::isinf(orvik::planck_spectral_radiance_nm(1e20f, 1e30f)));
}

}  // namespace
