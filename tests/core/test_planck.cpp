#include "core/device/planck.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

// Reference in extended precision from the CODATA constants, per nm.
long double planck_reference(long double wavelength_nm, long double temperature_k) {
    const long double h = 6.62607015e-34L, c = 299792458.0L, k = 1.380649e-23L;
    const long double lambda_m = wavelength_nm * 1e-9L;
    const long double x = h * c / (lambda_m * k * temperature_k);
    return 2.0L * h * c * c / (std::expm1(x) * std::pow(lambda_m, 5)) * 1e-9L;
}

TEST(Planck, DoublePrecisionMatchesAnExtendedPrecisionReference) {
    // From the ultraviolet to microwaves and from cold to solar
    // temperatures, up to the cutoff x = 500.
    int checked = 0;
    for (double wavelength = 200.0; wavelength < 1e8; wavelength *= 1.9) {
        for (double temperature : {3.0, 77.0, 250.0, 300.0, 1000.0, 5778.0, 1e5}) {
            const long double x = 0.014387768775039337L / (temperature * wavelength * 1e-9L);
            if (x > 500.0L) continue;
            const long double expected = planck_reference(wavelength, temperature);
            const double got = orvik::planck_radiance_f64(wavelength, temperature);
            EXPECT_NEAR(static_cast<double>(got / expected), 1.0, 1e-12)
                << wavelength << " nm, " << temperature << " K";
            ++checked;
        }
    }
    EXPECT_GT(checked, 100);
    // The textbook value B(10 um, 300 K) = 9.924e-3 W m-2 sr-1 nm-1.
    EXPECT_NEAR(orvik::planck_radiance(10000.0f, 300.0f), 9.9240e-3, 9.9240e-7);
}

TEST(Planck, SinglePrecisionResultIsTheRoundedDoubleValue) {
    for (float wavelength : {400.0f, 650.0f, 10000.0f, 1e6f}) {
        EXPECT_EQ(orvik::planck_radiance(wavelength, 300.0f),
                  static_cast<float>(orvik::planck_radiance_f64(wavelength, 300.0)));
    }
}

TEST(Planck, ZeroPastTheCutoffAndWithoutPositiveTemperatureOrWavelength) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    EXPECT_EQ(orvik::planck_radiance(500.0f, 0.0f), 0.0f);
    EXPECT_EQ(orvik::planck_radiance(500.0f, -10.0f), 0.0f);
    EXPECT_EQ(orvik::planck_radiance(0.0f, 300.0f), 0.0f);
    EXPECT_EQ(orvik::planck_radiance(nan, 300.0f), 0.0f);
    EXPECT_EQ(orvik::planck_radiance(500.0f, nan), 0.0f);
    // x just either side of 500 at 300 K.
    const double at_cutoff_nm = 0.014387768775039337 / (500.0 * 300.0) * 1e9;
    EXPECT_GT(orvik::planck_radiance_f64(at_cutoff_nm * (1 + 1e-9), 300.0), 0.0);
    EXPECT_EQ(orvik::planck_radiance_f64(at_cutoff_nm * (1 - 1e-9), 300.0), 0.0);
    EXPECT_EQ(orvik::planck_radiance(1.0f, 1.0f), 0.0f);
}

TEST(Planck, BeyondTheFloatRangeIsInfinityNotNaN) {
    // A vanishing wavelength at the largest temperature: x stays below the
    // cutoff while lambda^-5 exceeds every float.
    const float r = orvik::planck_radiance(1e-25f, 3e38f);
    EXPECT_TRUE(std::isinf(r));
}

}  // namespace

namespace {

TEST(Planck, SinglePrecisionFormStaysWithinItsRoundingOfTheDoubleForm) {
    // The homogeneous spectra and the shaders' form: exp of a float sum of
    // terms up to about 60, so a few 1e-6 relative.
    for (float wavelength : {500.0f, 4000.0f, 10000.0f, 1e6f}) {
        for (float temperature : {250.0f, 300.0f, 1000.0f, 5778.0f}) {
            const double exact = orvik::planck_radiance_f64(wavelength, temperature);
            if (exact < 1e-30) continue;  // subnormal floats carry fewer digits
            EXPECT_NEAR(orvik::planck_spectral_radiance_nm(wavelength, temperature) / exact, 1.0, 2e-5)
                << wavelength << " nm, " << temperature << " K";
        }
    }
    EXPECT_TRUE(std::isinf(orvik::planck_spectral_radiance_nm(1e20f, 1e30f)));
}

}  // namespace
