/*
 * Checks how one element's absorbed spectra become photon counts and how an environment is hashed.
 * The first two tests call extract_absorbed_par_element and compare its outputs with sums worked
 * out here in double, where photons() turns joules into umol. The last test lays out the hashed
 * bytes by hand and runs them through a reference FNV-1a, so a change of field order, width or
 * byte order makes it fail.
 */
#include "physiology/device/plant_process_elements.h"
#include "physiology/environment_fingerprint.h"
#include "tests/support/fnv1a_reference.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

namespace {

using orvik::physiology::AbsorbedParElementOutputs;
using orvik::physiology::AbsorbedSpectraRow;
using orvik::physiology::extract_absorbed_par_element;

// umol of photons per joule at a wavelength in nm.
double photons(double wavelength_nm) { return wavelength_nm * 1e-9 / 0.11962656 * 1e6; }

// Three of the six bands count; 399.9, 700.1 and NaN drop out. With top 1.0 plus bottom 0.5 the
// total is 1.5 * (3.344 + 4.598 + 5.852) = 20.69 umol, and the driver fraction 0.5 halves it for
// apar.
TEST(AbsorbedParElement, CountsBandsFrom400To700NmInclusive) {
    const float wavelengths[] = {399.9f, 400.0f, 550.0f, 700.0f, 700.1f, NAN};
    const float top[] = {1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f};
    const float bottom[] = {0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f};
    const float none[] = {0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f};
    const float driver[] = {0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f};
    for (const float f : {0.0f, 0.3f, 1.0f}) {
        const AbsorbedParElementOutputs out =
            extract_absorbed_par_element(6, wavelengths, {top, bottom, none}, driver, nullptr, f, true);
        const double total = 1.5 * (photons(400.0) + photons(550.0) + photons(700.0));
        EXPECT_NEAR(out.apar_total, total, total * 1e-6) << f;
        EXPECT_NEAR(out.apar, 0.5 * total, total * 1e-6) << f;
        // Without direct absorption both parts equal the element mean.
        EXPECT_EQ(out.apar_sunlit, out.apar);
        EXPECT_EQ(out.apar_shaded, out.apar);
        EXPECT_EQ(out.apar_total_sunlit, out.apar_total);
        EXPECT_EQ(out.apar_total_shaded, out.apar_total);
    }
}

TEST(AbsorbedParElement, SplitsTheDirectPartBetweenSunlitAndShaded) {
    const float wavelengths[] = {500.0f};
    const float top[] = {2.0f}, bottom[] = {0.0f}, direct[] = {1.5f}, driver[] = {0.8f};
    const float selected_top[] = {1.0f}, selected_bottom[] = {0.0f}, selected_direct[] = {0.25f};
    const AbsorbedSpectraRow selected{selected_top, selected_bottom, selected_direct};
    const double q = photons(500.0);
    // In the first row 2.0 J times the driver 0.8 gives 1.6, and 1.5 J direct gives 1.2. At f =
    // 0.4 the shade gets 1.6 - 0.4 * 1.2 = 1.12 and the sunlit part 1.12 + 1.2 = 2.32; weighted,
    // 0.4 * 2.32 + 0.6 * 1.12 is 1.6 again. A selected set is used as it is, 1.0 and 0.25, without
    // the factor 0.8.
    const struct {
        const char* name;
        const AbsorbedSpectraRow* selected;
        float f;
        double driving;  // of the mean, J
        double driving_direct;
    } cases[] = {
        {"driver fraction", nullptr, 0.4f, 1.6, 1.2},
        {"selected set", &selected, 0.4f, 1.0, 0.25},
        // The shaded part cannot go below 0 when the direct beam carries
        // more than the mean holds.
        {"clamped shade", nullptr, 1.0f, 1.6, 1.2},
    };
    for (const auto& c : cases) {
        const AbsorbedParElementOutputs out =
            extract_absorbed_par_element(1, wavelengths, {top, bottom, direct}, driver, c.selected, c.f, true);
        const double shaded = std::fmax(0.0, (c.driving - c.f * c.driving_direct) * q);
        EXPECT_NEAR(out.apar, c.driving * q, 1e-4) << c.name;
        EXPECT_NEAR(out.apar_shaded, shaded, 1e-4) << c.name;
        EXPECT_NEAR(out.apar_sunlit, shaded + c.driving_direct * q, 1e-4) << c.name;
        // The totals follow from the full spectra in each row, so neither the driver nor the
        // selected set changes them.
        EXPECT_NEAR(out.apar_total_shaded, std::fmax(0.0, (2.0 - c.f * 1.5) * q), 1e-4) << c.name;
        EXPECT_NEAR(out.apar_total_sunlit, std::fmax(0.0, (2.0 - c.f * 1.5) * q) + 1.5 * q, 1e-4) << c.name;
    }
    // An inactive element gives zeros although its spectra are not zero, and its driver may be
    // null.
    const AbsorbedParElementOutputs inactive =
        extract_absorbed_par_element(1, wavelengths, {top, bottom, direct}, nullptr, nullptr, 0.4f, false);
    for (const float v : {inactive.apar, inactive.apar_total, inactive.apar_sunlit, inactive.apar_shaded,
                          inactive.apar_total_sunlit, inactive.apar_total_shaded}) {
        EXPECT_EQ(v, 0.0f);
    }
}

using orvik::test::fnv1a;

TEST(EnvironmentFingerprint, HashesSchemaEnvironmentFormulationAndActivity) {
    const orvik::physiology::PhotosynthesisEnvironment env{400.0f, 101325.0f, 209.0f, 1500.0f, 0.5f};
    for (const auto& [formulation, active] : {std::pair<std::uint8_t, std::uint8_t>{1, 1}, {0, 1}, {255, 0}}) {
        // Schema value 2 as four little-endian bytes; five floats and two single bytes follow, 26
        // bytes in total.
        std::vector<std::uint8_t> bytes = {2, 0, 0, 0};
        for (const float v : {env.co2, env.pressure, env.oxygen, env.vapor_pressure, env.relative_humidity}) {
            std::uint32_t bits;
            std::memcpy(&bits, &v, 4);
            // Shifting puts the lowest byte first on any host: 400.0f is 0x43C80000 and becomes 00
            // 00 C8 43.
            for (int k = 0; k < 4; ++k) bytes.push_back(static_cast<std::uint8_t>(bits >> (8 * k)));
        }
        bytes.push_back(formulation);
        bytes.push_back(active);
        EXPECT_EQ(orvik::physiology::environment_fingerprint(env, formulation, active), fnv1a(bytes))
            << int{formulation};
    }
}

}  // namespace
