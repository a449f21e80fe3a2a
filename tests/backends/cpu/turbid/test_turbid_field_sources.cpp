/*
 * Tests the thermal and SIF source arrays attached to turbid fields, and the lookup a collision
 * makes in them. A test publishes a state into a LookupScene, then calls thermal or sif, which
 * stage a copy of the field registry, check the input, attach the source and commit. The arrays
 * hold one value per cell, orientation bin and wavelength, 32 bins to a cell, with separate front
 * and back faces. Expected values come from Planck's law or from averaging the sample pool
 * directly. The collision tests build TurbidResidentSources after the commit, since the lookup
 * reads the scene's resident tables.
 */
#include "backends/cpu/turbid/turbid_spectral_collision.h"
#include "core/device/planck.h"
#include "tests/backends/cpu/turbid/turbid_field_scene.h"
#include "tests/support/expect_error.h"
#include "turbid/field_spectral_sources.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace {

using orvik::test::kFieldSceneBudget;
using orvik::test::kFieldSceneSamples;
using orvik::test::LookupScene;
using orvik::test::outcome;
using namespace orvik::turbid;

constexpr std::uint64_t n = kFieldSceneSamples;
constexpr std::uint8_t kTemperature = 6;

// Temperatures per side (sunlit, shaded) at one p_sun, as an energy-balance
// state.
TurbidStateInput thermal_state(float p, float sunlit, float shaded) {
    TurbidStateInput input = orvik::test::turbid_state_input(n);
    input.p_sun.assign(n, p);
    input.sunlit.fields[kTemperature].assign(n, sunlit);
    input.shaded.fields[kTemperature].assign(n, shaded);
    input.stage = static_cast<std::uint8_t>(TurbidWorkflowStage::energy_balance);
    return input;
}

// A static-physiology state with one excitation band whose six branch
// fluxes differ per sample and per array.
TurbidStateInput sif_state(const TurbidDomain& domain, float p) {
    TurbidStateInput input = orvik::test::turbid_state_input(n);
    input.p_sun.assign(n, p);
    input.stage = static_cast<std::uint8_t>(TurbidWorkflowStage::static_physiology);
    input.formulation.assign(domain.pool.owners.size(), 0);
    input.scientific_fingerprint = 17;
    // The one band sits at 680 nm, the wavelength that SourceScene::sif passes as excitation; a
    // state whose bands do not match the excitation list is refused. The width of 10 does not
    // scale the emission: the expected values below are plain flux means.
    input.spectrum.wavelengths = {680.0f};
    input.spectrum.band_widths = {10.0f};
    for (std::size_t k = 0; k < 6; ++k) {
        input.spectrum.fluxes[k].resize(n);
        // Array k at sample s holds (k + 1) + s % 7. For s = 9, array 2 holds 3 + 2 = 5 and array
        // 3 holds 4 + 2 = 6, so array 3 exceeds array 2 by exactly 1 at every sample and a mix-up
        // of the two faces shows. Small whole numbers are exact in float.
        for (std::uint64_t s = 0; s < n; ++s) input.spectrum.fluxes[k][s] = float(k + 1) + float(s % 7);
    }
    return input;
}

struct SourceScene : LookupScene {
    TurbidFieldToken thermal(std::vector<float> wavelengths, std::vector<float> emissivity,
                             std::uint64_t budget = kFieldSceneBudget) {
        // Work goes into a copy of the registry and reaches the live tables at the commit. If the
        // check or the attach throws, the copy is dropped and the scene's fields stay as they
        // were.
        TurbidFieldRegistry staged = turbid_tables().fields;
        const TurbidThermalSourceInput input{wavelengths, emissivity};
        check_turbid_thermal_source_input(state, input, true, true);
        const TurbidFieldToken t =
            attach_turbid_thermal_source(staged, turbid_tables().domains, turbid_tables().states, state, input, budget);
        commit_turbid_fields(staged);
        return t;
    }
    // With one emission and one excitation wavelength, forward and backward are 1 by 1 matrices.
    // The callers set one to 1 and the other to 0, which isolates one coupling at a time.
    // override_yield is a value in [0, 1], or -1 for the samples' own yield.
    TurbidFieldToken sif(std::vector<float> forward, std::vector<float> backward, float override_yield) {
        TurbidFieldRegistry staged = turbid_tables().fields;
        const std::vector<float> emission = {740.0f};
        const std::vector<float> excitation = {680.0f};
        const TurbidSifSourceInput input{emission, excitation, forward, backward, override_yield};
        check_turbid_sif_source_input(state, input, true, true, true);
        const TurbidFieldToken t = attach_turbid_sif_source(staged, turbid_tables().domains, turbid_tables().states,
                                                            state, input, kFieldSceneBudget);
        commit_turbid_fields(staged);
        return t;
    }
};

// The leaf-area-weighted mean over the samples of one root bin.
double root_bin_mean(const TurbidDomain& domain, std::uint32_t bin, const std::vector<float>& values) {
    // Sums weight times value over the whole pool, so it matches cell 0, the root. A bin with no
    // samples would divide 0 by 0 and give NaN, which is why callers skip bins whose root weight
    // is not positive.
    double area = 0.0, sum = 0.0;
    for (std::uint64_t s = 0; s < domain.pool.samples.size(); ++s) {
        if (turbid_field_orientation_bin(domain.pool.samples[s].normal) != bin) continue;
        area += domain.pool.samples[s].weight;
        sum += domain.pool.samples[s].weight * values[s];
    }
    return sum / area;
}

TEST(TurbidSpectralSources, PlanckRadiance) {
    struct Case {
        double wavelength_nm, temperature_k, expected;
    };
    // A zero or negative wavelength or temperature gives 0. For 1 nm at 300 K, c2 of about
    // 1.4388e7 nm K gives x near 47960, far past 700. The last row, 10000 nm at 300 K, is about
    // 0.009924, the radiance before an emissivity of 0.97.
    const Case cases[] = {
        {10000.0, 0.0, 0.0},
        {0.0, 300.0, 0.0},
        {-5.0, 300.0, 0.0},
        {10000.0, -1.0, 0.0},
        // x = c2 / (lambda T) passes 700: no radiance rather than an underflow.
        {1.0, 300.0, 0.0},
        {10000.0, 300.0, 0.0096263 / 0.97},
    };
    for (const Case& c : cases) {
        EXPECT_NEAR(planck_spectral_radiance(c.wavelength_nm, c.temperature_k), c.expected, 1e-7)
            << c.wavelength_nm << " nm, " << c.temperature_k << " K";
    }
    // The single-precision radiance of the kernels agrees.
    for (const double nm : {3000.0, 10000.0, 15000.0}) {
        for (const double k : {250.0, 300.0, 1200.0}) {
            const double expected = orvik::planck_spectral_radiance_nm(float(nm), float(k));
            // The grid runs from about 2.3e-6 (3000 nm, 250 K) to about 9.2 (3000 nm, 1200 K), so
            // the tolerance is relative: a fixed 1e-7 would be loose at the low end and finer than
            // float can resolve at the high end.
            EXPECT_NEAR(planck_spectral_radiance(nm, k), expected, 1e-5 * expected) << nm << " " << k;
        }
    }
}

TEST(TurbidSpectralSources, WavelengthAndEmissivityArrays) {
    constexpr float kInf = std::numeric_limits<float>::infinity();
    struct Case {
        std::vector<float> values;
        bool one_dimensional;
        // True applies the emissivity rules, values in (0, 1] in any order; false applies the
        // wavelength rules, positive, finite and strictly increasing.
        bool unit_interval;
        std::string expected;
    };
    const std::string x = "invalid: x";
    const Case cases[] = {
        {{500, 600}, true, false, "ok"},
        {{0.97f}, true, true, "ok"},
        {{1.0f}, true, true, "ok"},
        {{}, true, false, x + " must be a non-empty one-dimensional array"},
        {{500, 600}, false, false, x + " must be a non-empty one-dimensional array"},
        {{500, 500}, true, false, x + " must be strictly increasing"},
        {{600, 500}, true, false, x + " must be strictly increasing"},
        {{500, kInf}, true, false, x + " contains a value outside its domain"},
        {{0}, true, true, x + " contains a value outside its domain"},
        {{1.01f}, true, true, x + " contains a value outside its domain"},
        {{-3}, true, false, x + " contains a value outside its domain"},
        // Emissivities need not increase.
        {{0.9f, 0.8f}, true, true, "ok"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(outcome([&] { validate_wavelength_array(c.values, c.one_dimensional, "x", c.unit_interval); }),
                  c.expected);
    }
}

TEST(TurbidSpectralSources, ThermalArraysAreBinMeansOfTheBlend) {
    struct Case {
        float p, sunlit, shaded;
    };
    // Radiances are blended, not temperatures. At 10000 nm, 310 K gives about 0.011601 and 290 K
    // about 0.008401, so p = 0.5 yields about 0.010001, while the mean temperature of 300 K would
    // give 0.009924. The first case has equal temperatures, where p drops out.
    for (const Case& c : {Case{0.5f, 300.0f, 300.0f}, Case{0.5f, 310.0f, 290.0f}, Case{0.25f, 310.0f, 290.0f}}) {
        SourceScene scene;
        scene.publish(thermal_state(c.p, c.sunlit, c.shaded));
        const std::uint64_t plain = scene.build_field(kFieldSceneBudget, kThermalSourceChannels).field_revision;
        const TurbidFieldToken t = scene.thermal({10000.0f}, {0.97f});
        EXPECT_EQ(t.field_revision, plain + 1);
        const TurbidField& field = scene.field(t);
        const double expected = 0.97 * (c.p * planck_spectral_radiance(10000.0, c.sunlit) +
                                        (1 - c.p) * planck_spectral_radiance(10000.0, c.shaded));
        ASSERT_EQ(field.spectral_source_front.size(), field.cells.size() * 32);
        EXPECT_EQ(field.spectral_source_front, field.spectral_source_back);
        std::size_t populated = 0;
        for (std::size_t i = 0; i < field.cells.size() * 32; ++i) {
            // The array runs cell by cell with 32 bins each: i = 70 is cell 2, bin 6. A bin
            // without leaf area must hold 0 rather than an undefined mean.
            const bool has_area = field.cells[i / 32].bins[i % 32].weight > 0.0;
            populated += has_area;
            EXPECT_NEAR(field.spectral_source_front[i], has_area ? expected : 0.0, 1e-6 * expected) << i;
        }
        // These two bounds keep the loop from passing emptily: at least one cell must populate
        // several bins, and some bins must be empty so that the zero branch is exercised.
        EXPECT_GT(populated, field.cells.size());
        EXPECT_LT(populated, field.cells.size() * 32);
    }
}

TEST(TurbidSpectralSources, AnotherBuildKeepsTheFieldAndRaisesTheRevision) {
    SourceScene scene;
    scene.publish(thermal_state(0.5f, 300.0f, 300.0f));
    const TurbidFieldToken one = scene.thermal({10000.0f}, {0.97f});
    const TurbidFieldToken three = scene.thermal({8000.0f, 10000.0f, 12000.0f}, {0.9f, 0.95f, 0.97f});
    EXPECT_EQ(three.field_id, one.field_id);
    EXPECT_EQ(three.field_revision, one.field_revision + 1);
    const TurbidField& field = scene.field(three);
    ASSERT_EQ(field.spectral_source_front.size(), field.cells.size() * 32 * 3);
    // Per wavelength, with its own emissivity.
    for (std::size_t cb = 0; cb < field.cells.size() * 32; ++cb) {
        if (!(field.cells[cb / 32].bins[cb % 32].weight > 0.0)) continue;
        EXPECT_NEAR(field.spectral_source_front[3 * cb + 0], 0.9 * planck_spectral_radiance(8000.0, 300.0), 1e-8);
        EXPECT_NEAR(field.spectral_source_front[3 * cb + 2], 0.97 * planck_spectral_radiance(12000.0, 300.0), 1e-8);
    }
    // A plain build with other channels replaces the field and its source.
    const TurbidFieldToken plain = scene.build_field();
    EXPECT_EQ(scene.field(plain).spectral_source_kind, 0);
    EXPECT_TRUE(scene.field(plain).spectral_source_front.empty());
}

TEST(TurbidSpectralSources, StagesAndRefusals) {
    SourceScene scene;
    const std::string thermal_stage =
        "invalid: Turbid thermal source requires a temperature-bearing static physiology or energy_balance state token";
    const std::string sif_stage = "invalid: Turbid SIF source requires a static physiology state token";
    // Generic.
    EXPECT_EQ(outcome([&] { scene.thermal({10000.0f}, {0.97f}); }), thermal_stage);
    EXPECT_EQ(outcome([&] { scene.sif({1.0f}, {0.0f}, 1.0f); }), sif_stage);
    scene.publish(thermal_state(0.5f, 300.0f, 300.0f));
    EXPECT_EQ(outcome([&] { scene.sif({1.0f}, {0.0f}, 1.0f); }), sif_stage);
    EXPECT_EQ(outcome([&] { scene.thermal({500.0f, 600.0f, 700.0f}, {0.9f, 0.9f}); }),
              "invalid: thermal emissivity must be scalar or match wavelength count");

    // A static-physiology state whose spectrum has two bands for one excitation wavelength.
    TurbidStateInput two_bands = sif_state(scene.domain(), 1.0f);
    two_bands.spectrum = orvik::test::turbid_spectrum(n);
    scene.publish(std::move(two_bands));
    EXPECT_EQ(outcome([&] { scene.sif({1.0f}, {0.0f}, 1.0f); }),
              "invalid: Turbid SIF source requires matching resident radiation bands");
    EXPECT_EQ(scene.turbid_tables().fields.size(), 0u);

    struct Case {
        std::vector<float> forward;
        float override_yield;
        std::string expected;
    };
    // A matrix must hold emission count times excitation count entries, here 1, so two are
    // refused. For the yield, -1 is an exact marker and not the end of a range, so -0.5 fails.
    const Case cases[] = {
        {{-1.0f}, 1.0f, "invalid: SIF matrices must be finite and non-negative"},
        {{std::nanf("")}, 1.0f, "invalid: SIF matrices must be finite and non-negative"},
        {{1.0f, 1.0f}, 1.0f, "invalid: SIF matrices must have shape [emission, excitation]"},
        {{1.0f}, 1.5f, "invalid: static SIF yield override must be -1 or in [0, 1]"},
        {{1.0f}, -0.5f, "invalid: static SIF yield override must be -1 or in [0, 1]"},
        {{1.0f}, std::nanf(""), "invalid: static SIF yield override must be -1 or in [0, 1]"},
    };
    for (const Case& c : cases) {
        const std::vector<float> emission = {740.0f}, excitation = {680.0f}, backward = {0.0f};
        const TurbidSifSourceInput input{emission, excitation, c.forward, backward, c.override_yield};
        EXPECT_EQ(outcome([&] {
                      // The check runs on a copy of the token, without a publish or an attach, and
                      // the stage is set so that a stage refusal cannot hide the matrix and yield
                      // messages.
                      TurbidStateToken sp = scene.state;
                      sp.stage = static_cast<std::uint8_t>(TurbidWorkflowStage::static_physiology);
                      check_turbid_sif_source_input(sp, input, true, true, true);
                  }),
                  c.expected);
    }
}

TEST(TurbidSpectralSources, SifCouplesFacesThroughTheMatrices) {
    SourceScene scene;
    const TurbidStateInput input = sif_state(scene.domain(), 1.0f);
    const std::vector<float> top = input.spectrum.fluxes[2];     // total, with the direct part
    const std::vector<float> bottom = input.spectrum.fluxes[3];
    scene.publish(input);
    // Forward only, full yield, all sunlit: the front face emits what the
    // bottom absorbed and the back face what the top absorbed.
    const TurbidField& field = scene.field(scene.sif({1.0f}, {0.0f}, 1.0f));
    EXPECT_EQ(field.spectral_source_kind, 2);
    for (std::uint32_t bin = 0; bin < 32; ++bin) {
        if (!(field.cells[0].bins[bin].weight > 0.0)) continue;
        // Since bottom is top + 1 at every sample, front exceeds back by 1 in a populated bin:
        // samples with s % 7 = 2 alone would give 6 and 5.
        EXPECT_NEAR(field.spectral_source_front[bin], root_bin_mean(scene.domain(), bin, bottom), 1e-5) << bin;
        EXPECT_NEAR(field.spectral_source_back[bin], root_bin_mean(scene.domain(), bin, top), 1e-5) << bin;
    }
    // Backward only: each face emits what it absorbed itself.
    const TurbidField& same_face = scene.field(scene.sif({0.0f}, {1.0f}, 1.0f));
    for (std::uint32_t bin = 0; bin < 32; ++bin) {
        if (!(same_face.cells[0].bins[bin].weight > 0.0)) continue;
        EXPECT_NEAR(same_face.spectral_source_front[bin], root_bin_mean(scene.domain(), bin, top), 1e-5) << bin;
    }
    // A zero yield emits nothing; -1 takes the samples' own (phi_f is 11 sunlit).
    for (const float v : scene.field(scene.sif({1.0f}, {0.0f}, 0.0f)).spectral_source_front) ASSERT_EQ(v, 0.0f);
    const TurbidField& own = scene.field(scene.sif({1.0f}, {0.0f}, -1.0f));
    for (std::uint32_t bin = 0; bin < 32; ++bin) {
        if (!(own.cells[0].bins[bin].weight > 0.0)) continue;
        EXPECT_NEAR(own.spectral_source_front[bin], 11.0 * root_bin_mean(scene.domain(), bin, bottom), 1e-3);
    }
}

TEST(TurbidSpectralSources, ADeviceStateOnlyMarksTheSourceRequired) {
    SourceScene scene;
    TurbidState device = scene.turbid_tables().states.resolve(scene.state, scene.turbid_tables().domains);
    device.device_authoritative = 1;
    device.token.stage = static_cast<std::uint8_t>(TurbidWorkflowStage::energy_balance);
    device.p_sun.clear();
    device.sunlit = {};
    device.shaded = {};
    // The token is read before device is moved into the store, and thermal then picks it up
    // through scene.state.
    scene.state = device.token;
    scene.mutable_turbid_tables().states.insert(std::move(device));
    const TurbidField& field = scene.field(scene.thermal({10000.0f}, {0.97f}));
    EXPECT_EQ(field.device_spectral_source_required, 1);
    EXPECT_EQ(field.spectral_source_kind, 1);
    EXPECT_TRUE(field.spectral_source_front.empty());
}

TEST(TurbidSpectralCollision, ReadsTheCollisionsOwnCell) {
    SourceScene scene;
    // Temperature rising with x: leaves differ from the owner-wide mean.
    TurbidStateInput input = thermal_state(0.5f, 0.0f, 0.0f);
    for (std::uint64_t s = 0; s < n; ++s) {
        // A leaf at x = 0.25 gets 290 K and one at x = 0.75 gets 310 K, so small cells have means
        // unlike the root's. Both branches get the same value, which takes p_sun out of the blend.
        const float t = 280.0f + 40.0f * scene.domain().pool.samples[s].position[0];
        input.sunlit.fields[kTemperature][s] = input.shaded.fields[kTemperature][s] = t;
    }
    scene.publish(std::move(input));
    const TurbidField& field = scene.field(scene.thermal({10000.0f}, {1.0f}));
    const orvik::embree::TurbidResidentSources sources(scene.turbid_tables(), 1);
    const orvik::embree::TurbidOwnerSource* source = sources.find(0, orvik::embree::kTurbidThermalSource);
    ASSERT_NE(source, nullptr);
    EXPECT_EQ(sources.find(0, orvik::embree::kTurbidSifSource), nullptr);
    EXPECT_EQ(sources.find(1, orvik::embree::kTurbidThermalSource), nullptr);

    int deeper = 0;
    for (const TurbidLeafAreaSample& s : scene.domain().pool.samples) {
        const float value = orvik::embree::resolve_turbid_spectral_collision(source, s.position, s.normal, 0, false);
        const std::uint32_t cell = deepest_turbid_field_cell(field, 0, s.position);
        const std::uint32_t bin = turbid_field_orientation_bin(s.normal);
        ASSERT_GT(field.cells[cell].bins[bin].weight, 0.0);  // the sample itself is there
        // Exact equality holds because the lookup returns the stored bin value of the deepest cell
        // without interpolation.
        EXPECT_EQ(value, field.spectral_source_front[cell * 32 + bin]);
        // Index bin without a cell offset is the root's entry. The comparison adds 1 when the
        // leaf's value is more than 0.1 percent away from it.
        deeper += std::abs(value - field.spectral_source_front[bin]) > 1e-3f * value;
    }
    // Most leaves' means differ from the root's.
    EXPECT_GT(deeper, int(n / 2));

    const float centre[3] = {0.5f, 0.5f, 0.5f};
    const float up[3] = {0.0f, 0.0f, 1.0f};
    // The source has one wavelength, so index 1 is out of range; a null source gets the same
    // refusal instead of a crash.
    EXPECT_EQ(outcome([&] { orvik::embree::resolve_turbid_spectral_collision(source, centre, up, 1, false); }),
              "invalid: Turbid collision has no compatible resident spectral source");
    EXPECT_EQ(outcome([&] { orvik::embree::resolve_turbid_spectral_collision(nullptr, centre, up, 0, false); }),
              "invalid: Turbid collision has no compatible resident spectral source");
}

TEST(TurbidSpectralCollision, AFlippedLeafShowsItsBackAndEmptyBinsFallBack) {
    SourceScene scene;
    scene.publish(sif_state(scene.domain(), 1.0f));
    const TurbidField& field = scene.field(scene.sif({1.0f}, {0.0f}, 1.0f));
    const orvik::embree::TurbidResidentSources sources(scene.turbid_tables(), 1);
    const orvik::embree::TurbidOwnerSource* source = sources.find(0, orvik::embree::kTurbidSifSource);
    ASSERT_NE(source, nullptr);
    const TurbidLeafAreaSample& s = scene.domain().pool.samples[3];
    const std::uint32_t at =
        deepest_turbid_field_cell(field, 0, s.position) * 32 + turbid_field_orientation_bin(s.normal);
    EXPECT_EQ(orvik::embree::resolve_turbid_spectral_collision(source, s.position, s.normal, 0, false),
              field.spectral_source_front[at]);
    EXPECT_EQ(orvik::embree::resolve_turbid_spectral_collision(source, s.position, s.normal, 0, true),
              field.spectral_source_back[at]);
    EXPECT_NE(field.spectral_source_front[at], field.spectral_source_back[at]);

    // A bin empty up to the root: the root's populated bin nearest in
    // direction answers.
    TurbidField& edited = scene.mutable_turbid_tables().fields.find_mutable(field.field_id);
    const float up[3] = {0.0f, 0.0f, 1.0f};
    for (TurbidFieldCell& cell : edited.cells) cell.bins[0].weight = 0.0;
    // 32 is one past the last bin and stands for none found, so the assertion below stops the test
    // before it is used as an index.
    std::uint32_t nearest = 32;
    for (const std::uint32_t candidate : {1u, 2u, 3u, 4u, 5u, 6u, 7u, 8u}) {  // the ring around the zenith first
        if (edited.cells[0].bins[candidate].weight > 0.0) {
            nearest = candidate;
            break;
        }
    }
    ASSERT_LT(nearest, 8u);
    EXPECT_EQ(orvik::embree::resolve_turbid_spectral_collision(source, s.position, up, 0, false),
              edited.spectral_source_front[nearest]);
    // With no weight anywhere, even the root has no direction to fall back on, and the lookup
    // refuses rather than returning 0.
    for (TurbidFieldCell& cell : edited.cells) {
        for (TurbidFieldBin& bin : cell.bins) bin.weight = 0.0;
    }
    EXPECT_EQ(outcome([&] { orvik::embree::resolve_turbid_spectral_collision(source, s.position, up, 0, false); }),
              "invalid: Turbid spectral field has no populated orientation");
}

}  // namespace
