/*
 * Checks how a leaf transport result is split into sunlit and shaded states and then averaged per
 * owner. FakeTransport supplies hand-set totals, direct parts and sunlit probabilities p; assembly
 * turns its view into a state input, and the last test publishes that input and aggregates it
 * through its token. The expected numbers follow one rule per face: shaded is the total minus p x
 * direct, not below zero, and sunlit is shaded plus direct, with p limited to 0 to 1.
 */
#include "backends/cpu/processes/turbid_radiation.h"
#include "tests/physiology/turbid_radiation_fixtures.h"
#include "tests/support/expect_error.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace {

using namespace orvik::turbid;
using orvik::embree::aggregate_turbid_radiation;
using orvik::embree::assemble_turbid_radiation_state;
using orvik::embree::TurbidLeafRrtResultView;
using orvik::test::outcome;
using orvik::test::radiation_request;
using orvik::test::RadiationDomain;

// A hand-made transport result, band-major like the kernel's.
struct FakeTransport {
    // Both counts must stay declared before the vectors: members are initialised in declaration
    // order, and the vector sizes are computed from them.
    std::uint64_t n;
    std::uint64_t bands;
    std::vector<float> top, bottom, direct_top, direct_bottom, p;

    // Gives all samples and bands the same values, so a test changes only the entries it is about.
    // The probability p has one entry per sample, not per band.
    FakeTransport(std::uint64_t samples, std::uint64_t band_count)
        : n(samples), bands(band_count), top(n * bands, 3.0f), bottom(n * bands, 1.0f), direct_top(n * bands, 2.0f),
          direct_bottom(n * bands, 0.5f), p(n, 0.5f) {}

    // Band-major index without a bounds check: with 16 samples, sample 4 of band 1 is entry 1 x 16
    // + 4 = 20.
    float& at(std::vector<float>& v, std::uint64_t s, std::uint64_t b) { return v[b * n + s]; }
    // The view holds raw pointers into this object, which must outlive it and keep its vectors
    // unresized.
    TurbidLeafRrtResultView view() const {
        return {top.data(), bottom.data(), direct_top.data(), direct_bottom.data(), p.data(), n, bands};
    }
};

float sunlit(const TurbidStateInput& in, TurbidStateField f, std::uint64_t s) { return in.sunlit.field(f)[s]; }
float shaded(const TurbidStateInput& in, TurbidStateField f, std::uint64_t s) { return in.shaded.field(f)[s]; }

TEST(TurbidRadiationAssembly, SplitsEachSampleIntoSunlitAndShadedLeaves) {
    const RadiationDomain domain(1);
    const TurbidRadiationRequest q = radiation_request(domain.view(), 2);
    FakeTransport t(16, 2);
    t.at(t.top, 1, 0) = 0.5f;  // below p x direct_top = 1
    // Probabilities just outside 0 to 1 are limited to the nearest bound instead of refused; the
    // p_sun checks below show both ends.
    t.p[2] = 1.2f;
    t.p[3] = -0.1f;
    const TurbidStateInput in = assemble_turbid_radiation_state(domain.domain(), q, t.view());

    EXPECT_EQ(in.stage, static_cast<std::uint8_t>(TurbidWorkflowStage::radiation));
    EXPECT_EQ(in.p_sun[2], 1.0f);
    EXPECT_EQ(in.p_sun[3], 0.0f);
    // Order of the flux arrays: sunlit total, shaded total, sunlit top, sunlit bottom, shaded top,
    // shaded bottom. Unlike the transport result they are sample-major: sample 2 of band 1 is
    // entry 2 x 2 + 1 = 5 here, but 1 x 16 + 2 = 18 in the transport.
    const std::vector<float>& flux_sunlit_top = in.spectrum.fluxes[2];
    const std::vector<float>& flux_shaded_top = in.spectrum.fluxes[4];
    // Sample 0, p 0.5: shaded top 3 - 1 = 2, bottom 1 - 0.25; sunlit adds the sun.
    EXPECT_EQ(flux_shaded_top[0], 2.0f);
    EXPECT_EQ(in.spectrum.fluxes[5][0], 0.75f);
    EXPECT_EQ(flux_sunlit_top[0], 4.0f);
    EXPECT_EQ(in.spectrum.fluxes[3][0], 1.25f);
    // Totals add the two faces: 4 + 1.25 = 5.25 sunlit and 2 + 0.75 = 2.75 shaded.
    EXPECT_EQ(in.spectrum.fluxes[0][0], 5.25f);
    EXPECT_EQ(in.spectrum.fluxes[1][0], 2.75f);
    // Sample 1, band 0: shaded top clipped to 0, sunlit top = direct top.
    EXPECT_EQ(flux_shaded_top[1 * 2 + 0], 0.0f);
    // The sunlit value builds on the clipped shaded one, 0 + 2, not on the unclipped 0.5 - 1.
    EXPECT_EQ(flux_sunlit_top[1 * 2 + 0], 2.0f);
    // Sample 2, limited p 1: shaded top 3 - 2.
    EXPECT_EQ(flux_shaded_top[2 * 2 + 1], 1.0f);
    // Side sums over both bands; absorbed_sw_direct is both faces.
    EXPECT_EQ(sunlit(in, TurbidStateField::absorbed_sw_top, 0), 8.0f);
    EXPECT_EQ(shaded(in, TurbidStateField::absorbed_sw_bottom, 0), 1.5f);
    // The sum of both faces over two bands, scattered light included: 2 x 5.25 = 10.5 sunlit and 2
    // x 2.75 = 5.5 shaded. The shaded side is therefore not zero in this field.
    EXPECT_EQ(sunlit(in, TurbidStateField::absorbed_sw_direct, 0), 10.5f);
    EXPECT_EQ(shaded(in, TurbidStateField::absorbed_sw_direct, 0), 5.5f);
    // This stage solves no temperature: each sample counts as converged while its temperature is
    // still 0.
    EXPECT_EQ(in.sunlit.converged, std::vector<std::uint8_t>(16, 1));
    EXPECT_EQ(sunlit(in, TurbidStateField::temperature, 0), 0.0f);
}

TEST(TurbidRadiationAssembly, CountsPhotonsOfThe400To700NmBandsOnly) {
    const RadiationDomain domain(1);
    // About 4.598 per joule. The yield is proportional to wavelength, which is why 400 nm and 700
    // nm together, 1100, equal two bands at 550.
    const double q_per_joule_550 = 550e-9 / 0.119626565638697 * 1e6;
    // Both limits are inclusive: 400.0 and 700.0 count, 399.9 and 700.1 do not. The driver
    // fraction scales apar but not apar_total, so a driver of 0 gives 0 and 2 bands.
    const struct {
        std::vector<float> wavelengths;
        float driver;
        double apar_bands;   // bands counted in apar (each contributes q x total)
        double total_bands;  // bands counted in apar_total
    } cases[] = {
        {{399.9f, 400.0f, 700.0f, 700.1f}, 1.0f, 2, 2},
        {{400.0f, 700.0f}, 0.0f, 0, 2},
        {{300.0f, 800.0f}, 1.0f, 0, 0},
    };
    for (const auto& c : cases) {
        TurbidRadiationRequest q = radiation_request(domain.view(), c.wavelengths.size());
        q.owned_wavelengths = c.wavelengths;
        q.owned_absorption_driver_fraction.assign(c.wavelengths.size(), c.driver);
        // The owned vectors have just been replaced, so the request's views must be set again
        // before assembly reads them.
        q.refresh_views();
        FakeTransport t(16, c.wavelengths.size());
        const TurbidStateInput in = assemble_turbid_radiation_state(domain.domain(), q, t.view());
        // Sunlit total 5.25 and shaded total 2.75 in every band; the photon
        // yield of 400 nm and 700 nm sums to that of two 550 nm bands.
        const double sunlit_per_band = 5.25 * q_per_joule_550;
        const double shaded_per_band = 2.75 * q_per_joule_550;
        // In the first case this is 2 x 5.25 x 4.598, about 48.28. Sample 5 stands for any other,
        // since all are alike.
        EXPECT_NEAR(sunlit(in, TurbidStateField::apar, 5), c.apar_bands * sunlit_per_band, 1e-3);
        EXPECT_NEAR(shaded(in, TurbidStateField::apar, 5), c.apar_bands * shaded_per_band, 1e-3);
        EXPECT_NEAR(sunlit(in, TurbidStateField::apar_total, 5), c.total_bands * sunlit_per_band, 1e-3);
        EXPECT_NEAR(shaded(in, TurbidStateField::apar_total, 5), c.total_bands * shaded_per_band, 1e-3);
    }
}

TEST(TurbidRadiationAssembly, RefusesResultsOfAnotherShapeOrWithNegativeFlux) {
    const RadiationDomain domain(1);
    const TurbidRadiationRequest q = radiation_request(domain.view(), 2);
    // Takes the transport by value, so the pointers in the view stay valid for the whole call. The
    // change callback edits only the view, which allows a null pointer that the vectors themselves
    // could not give.
    const auto assembled = [&](FakeTransport t, const std::function<void(TurbidLeafRrtResultView&)>& change) {
        TurbidLeafRrtResultView v = t.view();
        change(v);
        return outcome([&] { assemble_turbid_radiation_state(domain.domain(), q, v); });
    };
    const std::string mismatch = "invalid: native Turbid leaf-RRT result shape mismatch";
    EXPECT_EQ(assembled(FakeTransport(15, 2), [](TurbidLeafRrtResultView&) {}), mismatch);
    EXPECT_EQ(assembled(FakeTransport(16, 3), [](TurbidLeafRrtResultView&) {}), mismatch);
    EXPECT_EQ(assembled(FakeTransport(16, 2), [](TurbidLeafRrtResultView& v) { v.direct_bottom = nullptr; }), mismatch);
    FakeTransport negative(16, 2);
    // The shaded top becomes 3 + 0.5 x 50 = 28. Only the shaded part is clipped at zero, so the
    // sunlit -22 reaches the check, and this one entry refuses the whole result.
    negative.at(negative.direct_top, 4, 1) = -50.0f;  // sunlit top 28 - 50
    EXPECT_EQ(assembled(negative, [](TurbidLeafRrtResultView&) {}),
              "invalid: Turbid radiation branch flux must be finite and non-negative");
}

TEST(TurbidRadiationAggregation, MixesEachSampleByItsOwnSunlitProbability) {
    const RadiationDomain domain(2);
    const TurbidSamplePool& pool = domain.domain().pool;
    // The expected means below divide by 16, which equals an area-weighted mean only if all
    // weights are the same.
    for (const TurbidLeafAreaSample& s : pool.samples) ASSERT_EQ(s.weight, pool.samples[0].weight);
    const TurbidRadiationRequest q = radiation_request(domain.view(), 1);
    FakeTransport t(32, 1);
    for (std::uint64_t s = 0; s < 32; ++s) {
        // Owners 0 and 1 alike: p 0, 1, 0, 1, ...; the lit samples see a
        // stronger sun, so the mix of group means differs from the mix per sample.
        t.p[s] = static_cast<float>(s % 2);
        // The total rises with the sample number, so the two owners get different means and a
        // mix-up between their ranges would show. It also stays above p x direct, so nothing is
        // clipped.
        t.top[s] = 5.0f + static_cast<float>(s);
        t.direct_top[s] = 2.0f + 2.0f * t.p[s];
    }
    TurbidStateStore store;
    const TurbidStateToken token =
        store.publish(domain.domain(), assemble_turbid_radiation_state(domain.domain(), q, t.view()));
    const std::vector<TurbidRadiationGroup> groups = aggregate_turbid_radiation(store, token, domain.registry);
    ASSERT_EQ(groups.size(), 2u);
    for (std::uint64_t k = 0; k < 2; ++k) {
        const TurbidRadiationGroup& g = groups[k];
        // Groups come back in the order of the pool's owners.
        EXPECT_EQ(g.instance_id, pool.owners[k].instance_id);
        EXPECT_EQ(g.support, 16u);
        EXPECT_NEAR(g.leaf_area, 16.0 * pool.samples[0].weight, 1e-9);
        EXPECT_NEAR(g.p_sun, 0.5, 1e-12);
        // Sample s: shaded top 5 + s - p x direct top, bottom 1 - p x 0.5;
        // sunlit adds direct top and 0.5.
        double shaded_mean = 0.0, sunlit_mean = 0.0, expected = 0.0;
        // Sample 0 has p 0: shade 5 + 1 = 6, lit 6 + 2 + 0.5 = 8.5, and 6 is expected. Sample 1
        // has p 1: shade (6 - 4) + 0.5 = 2.5, lit 2.5 + 4 + 0.5 = 7, and 7 is expected.
        for (std::uint64_t s = 16 * k; s < 16 * k + 16; ++s) {
            const double p = static_cast<double>(s % 2);
            const double direct = 2.0 + 2.0 * p;
            const double shade = (5.0 + s - p * direct) + (1.0 - 0.5 * p);
            const double lit = shade + direct + 0.5;
            shaded_mean += shade / 16.0;
            sunlit_mean += lit / 16.0;
            expected += (p == 1.0 ? lit : shade) / 16.0;
        }
        // The group's diffuse value is the mean over the shaded leaves and its direct value the
        // mean over the sunlit ones, each taken over all 16 samples whatever their p.
        EXPECT_NEAR(g.absorbed_sw_diffuse[0], shaded_mean, 1e-9);
        EXPECT_NEAR(g.absorbed_sw_direct[0], sunlit_mean, 1e-9);
        // Lit exceeds shade by 2.5 where p is 0 and by 4.5 where p is 1. Mixing per sample adds
        // 4.5 / 2 = 2.25 to the shaded mean, mixing the group means adds 0.5 x 3.5 = 1.75, so the
        // two differ by 0.5.
        EXPECT_NEAR(g.absorbed_sw_expected[0], expected, 1e-9);
        // Mixing the group means would give another value.
        EXPECT_GT(std::fabs(g.absorbed_sw_expected[0] - (0.5 * shaded_mean + 0.5 * sunlit_mean)), 0.1);
    }

    // The same values relabelled as a generic state without a spectrum. The token is valid in its
    // own store, so the refusal is about the stage and not about a failed lookup.
    TurbidStateInput generic = assemble_turbid_radiation_state(domain.domain(), q, t.view());
    generic.stage = static_cast<std::uint8_t>(TurbidWorkflowStage::generic);
    generic.spectrum = {};
    TurbidStateStore other;
    const TurbidStateToken generic_token = other.publish(domain.domain(), std::move(generic));
    EXPECT_EQ(outcome([&] { aggregate_turbid_radiation(other, generic_token, domain.registry); }),
              "invalid: Turbid radiation aggregation requires a radiation-stage token");
}

}  // namespace
