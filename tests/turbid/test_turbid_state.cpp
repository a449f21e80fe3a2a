/*
 * Checks the stored state: the per-side arrays, the radiation spectrum, the comparison with a new
 * input, the packing into planes and the hash of the sample ids. Each table case changes one fresh
 * valid object and compares the result or the exact message. Several cases carry two faults, so
 * that the message also fixes the order of the checks. Sides and inputs come from shared fixtures
 * sized by sample count, and that same count must be given to validate().
 */
#include "tests/support/expect_error.h"
#include "tests/turbid/turbid_state_fixtures.h"
#include "turbid/state.h"
#include "turbid/state_field_catalog.h"
#include "tests/support/test_values.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

namespace {

using namespace orvik::turbid;
using orvik::test::expect_error;
using orvik::test::outcome;
using orvik::test::turbid_spectrum;
using orvik::test::turbid_state_input;
using orvik::test::turbid_state_side;

using orvik::test::kNaN;

// The convergence count is checked first, then the fields by index, each for length and finite
// values, and the flags last. Field 0 is absorbed_sw_top, 3 is apar and 14 is apar_total.
TEST(TurbidStateSoA, ReportsFaultsInCheckOrder) {
    struct Case {
        const char* what;
        std::function<void(TurbidStateSoA&)> change;
        std::string expected;
    };
    const Case cases[] = {
        {"valid", [](TurbidStateSoA&) {}, "ok"},
        {"short converged before a field fault",
         [](TurbidStateSoA& s) {
             // Both arrays are one short; the convergence count must be the one reported.
             s.converged.pop_back();
             s.fields[0].pop_back();
         },
         "invalid: Turbid convergence count mismatch"},
        {"absorbed_sw_top count before a NaN apar",
         [](TurbidStateSoA& s) {
             // Field 0 is too long and field 3 has a NaN. The lower index is reported, though the
             // NaN alone would also be refused.
             s.fields[0].push_back(1.0f);
             s.fields[3][0] = kNaN;
         },
         "invalid: Turbid state field count mismatch: absorbed_sw_top"},
        {"NaN apar", [](TurbidStateSoA& s) { s.fields[3][1] = kNaN; }, "invalid: non-finite Turbid state field: apar"},
        {"infinite apar_total before a flag",
         [](TurbidStateSoA& s) {
             // Field 14 is the last one, so its fault coming before the bad flag shows that flags
             // wait for all the fields.
             s.fields[14][0] = INFINITY;
             s.converged[0] = 2;
         },
         "invalid: non-finite Turbid state field: apar_total"},
        {"flag 2", [](TurbidStateSoA& s) { s.converged[2] = 2; },
         "invalid: Turbid convergence flag must be zero or one"},
        {"flag 0", [](TurbidStateSoA& s) { s.converged[2] = 0; }, "ok"},
    };
    for (const Case& c : cases) {
        TurbidStateSoA side = turbid_state_side(3);
        c.change(side);
        EXPECT_EQ(outcome([&] { side.validate(3); }), c.expected) << c.what;
    }
}

TEST(TurbidRadiationSpectrum, ChecksBandsThenFluxes) {
    struct Case {
        const char* what;
        std::function<void(TurbidRadiationSpectrum&)> change;
        std::string expected;
    };
    // A spectrum is either wholly absent or complete, so an empty one passes and a single leftover
    // flux does not. Wavelengths must rise strictly: 500 twice is refused. A flux of -0 passes
    // because it is not less than zero, while -1e-30 is refused, so there is no tolerance.
    const Case cases[] = {
        {"valid", [](TurbidRadiationSpectrum&) {}, "ok"},
        {"empty", [](TurbidRadiationSpectrum& s) { s = {}; }, "ok"},
        {"repeated wavelength", [](TurbidRadiationSpectrum& s) { s.wavelengths = {500, 500}; },
         "invalid: Turbid radiation bands must be finite, increasing, and positive"},
        {"zero width", [](TurbidRadiationSpectrum& s) { s.band_widths[1] = 0.0f; },
         "invalid: Turbid radiation bands must be finite, increasing, and positive"},
        {"NaN wavelength", [](TurbidRadiationSpectrum& s) { s.wavelengths[0] = kNaN; },
         "invalid: Turbid radiation bands must be finite, increasing, and positive"},
        {"wavelengths without widths", [](TurbidRadiationSpectrum& s) { s.band_widths.clear(); },
         "invalid: Turbid radiation wavelength/band-width count mismatch"},
        {"widths without wavelengths", [](TurbidRadiationSpectrum& s) { s.wavelengths.clear(); },
         "invalid: partial resident Turbid radiation spectrum"},
        {"no bands but one flux",
         [](TurbidRadiationSpectrum& s) {
             // Clears everything first, so that the one flux is the only thing left to make the
             // spectrum partial.
             s = {};
             s.fluxes[4] = {1.0f};
         },
         "invalid: partial resident Turbid radiation spectrum"},
        {"short flux", [](TurbidRadiationSpectrum& s) { s.fluxes[5].pop_back(); },
         "invalid: Turbid radiation spectral sample count mismatch"},
        {"negative zero flux", [](TurbidRadiationSpectrum& s) { s.fluxes[0][1] = -0.0f; }, "ok"},
        {"NaN flux", [](TurbidRadiationSpectrum& s) { s.fluxes[2][3] = kNaN; },
         "invalid: Turbid radiation branch flux must be finite and non-negative"},
        {"negative flux", [](TurbidRadiationSpectrum& s) { s.fluxes[1][0] = -1e-30f; },
         "invalid: Turbid radiation branch flux must be finite and non-negative"},
    };
    for (const Case& c : cases) {
        TurbidRadiationSpectrum s = turbid_spectrum(3);
        c.change(s);
        EXPECT_EQ(outcome([&] { s.validate(3); }), c.expected) << c.what;
    }
    // Bands alone do not look at fluxes.
    TurbidRadiationSpectrum bands = turbid_spectrum(3);
    // The vectors are emptied but the bands stay, so validate() fails on the sample count and not
    // on the bands that validate_bands() has just accepted.
    for (std::vector<float>& flux : bands.fluxes) flux.clear();
    EXPECT_EQ(outcome([&] { bands.validate_bands(); }), "ok");
    EXPECT_EQ(outcome([&] { bands.validate(3); }), "invalid: Turbid radiation spectral sample count mismatch");
}

// A stored state with exactly the values of turbid_state_input(n).
TurbidState stored_state(std::uint64_t n) {
    // Copies the values but not the stage, revision, fingerprint, formulation or spectrum. Those
    // keep their defaults, which must agree with the fixture input or the unchanged case would
    // fail.
    TurbidStateInput input = turbid_state_input(n);
    TurbidState s;
    s.p_sun = input.p_sun;
    s.sunlit = input.sunlit;
    s.shaded = input.shaded;
    return s;
}

TEST(TurbidState, SameValuesIsExactIeeeEquality) {
    struct Case {
        const char* what;
        std::function<void(TurbidStateInput&)> change;
        bool same;
    };
    // Beyond the sample values, the comparison covers the stage, workflow revision, fingerprint,
    // formulation and spectrum. Changing any one of them makes the input a different state.
    const Case cases[] = {
        {"unchanged", [](TurbidStateInput&) {}, true},
        {"-0 against +0", [](TurbidStateInput& in) { in.sunlit.fields[5][0] = -0.0f; }, true},
        {"p_sun", [](TurbidStateInput& in) { in.p_sun[1] = 0.25f; }, false},
        {"shaded flag", [](TurbidStateInput& in) { in.shaded.converged[0] = 0; }, false},
        {"stage", [](TurbidStateInput& in) { in.stage = 3; }, false},
        {"workflow revision", [](TurbidStateInput& in) { in.workflow_revision = 2; }, false},
        {"fingerprint", [](TurbidStateInput& in) { in.scientific_fingerprint = 9; }, false},
        {"formulation", [](TurbidStateInput& in) { in.formulation = {1}; }, false},
        {"spectrum", [](TurbidStateInput& in) { in.spectrum = turbid_spectrum(2); }, false},
        {"last shaded field", [](TurbidStateInput& in) { in.shaded.fields[14][1] += 1.0f; }, false},
    };
    for (const Case& c : cases) {
        TurbidState s = stored_state(2);
        // Sets +0 on both sides before the change, so the -0 case compares zeros of opposite sign
        // and the other cases still agree here.
        s.sunlit.fields[5][0] = 0.0f;
        TurbidStateInput in = turbid_state_input(2);
        in.sunlit.fields[5][0] = 0.0f;
        c.change(in);
        EXPECT_EQ(s.same_values(in), c.same) << c.what;
    }
    // NaN is at the same place on both sides and still compares unequal. A bytewise comparison
    // would get this case wrong, and the -0 case too.
    TurbidState nan = stored_state(2);
    nan.sunlit.fields[7][0] = kNaN;
    TurbidStateInput nan_input = turbid_state_input(2);
    nan_input.sunlit.fields[7][0] = kNaN;
    EXPECT_FALSE(nan.same_values(nan_input));
    EXPECT_TRUE(equal_float_vectors({0.0f, 1.0f}, {-0.0f, 1.0f}));
    EXPECT_FALSE(equal_float_vectors({1.0f}, {1.0f, 1.0f}));
}

// Plane 0 is p_sun, 1 to 15 are the sunlit fields, 16 to 30 the shaded ones and 31 the weights: 32
// planes of 3 samples make 96 values.
TEST(TurbidState, PacksThirtyTwoPlanesOfSamples) {
    TurbidState s = stored_state(3);
    s.sample_ids = {4, 5, 6};
    s.sample_weights = {0.1f, 0.2f, 0.3f};
    s.p_sun = {0.0f, 0.5f, 1.0f};
    s.shaded.fields[2] = {7.0f, 8.0f, 9.0f};
    const std::vector<float> planes = s.pack_host_values();
    ASSERT_EQ(planes.size(), 96u);
    EXPECT_EQ(std::vector<float>(planes.begin(), planes.begin() + 3), s.p_sun);
    // Sunlit field 4 is plane 5, values 15 to 17. Shaded field 2 is plane 18, values 54 to 56.
    EXPECT_EQ(std::vector<float>(planes.begin() + 3 * (1 + 4), planes.begin() + 3 * (2 + 4)), s.sunlit.fields[4]);
    EXPECT_EQ(std::vector<float>(planes.begin() + 3 * (16 + 2), planes.begin() + 3 * (17 + 2)), s.shaded.fields[2]);
    EXPECT_EQ(std::vector<float>(planes.begin() + 3 * 31, planes.end()), s.sample_weights);

    s.device_authoritative = 1;
    // std::invalid_argument derives from std::logic_error, so its handler has to come first;
    // otherwise the broader one would take both and the kind of error would go unchecked.
    try {
        s.pack_host_values();
        ADD_FAILURE() << "packed a device-authoritative state";
    } catch (const std::invalid_argument&) {
        ADD_FAILURE() << "a programming fault, not a bad value";
    } catch (const std::logic_error& e) {
        EXPECT_STREQ(e.what(), "device-authoritative TurbidState cannot be host-packed");
    }
}

// The hash depends on the order and number of ids as well as their values, and must repeat for
// equal input. Id 0 is an ordinary id and can't stand for a missing one.
TEST(TurbidSampleCoordinateHash, FollowsIdsInOrderAndAcceptsIdZero) {
    const std::vector<std::uint64_t> ids = {0, 1, 2};
    const std::vector<std::uint64_t> swapped = {1, 0, 2};
    const std::uint64_t h = turbid_sample_coordinate_hash(ids.data(), ids.size());
    EXPECT_NE(h, 0u);
    EXPECT_EQ(turbid_sample_coordinate_hash(ids.data(), ids.size()), h);
    EXPECT_NE(turbid_sample_coordinate_hash(swapped.data(), swapped.size()), h);
    // Takes the first two ids of the same array: a prefix must not hash like the whole set.
    EXPECT_NE(turbid_sample_coordinate_hash(ids.data(), 2), h);
    // Two ways to be empty: a count of 0 with a valid pointer, and a count of 3 with a null one.
    // Both must be refused with the same message.
    for (std::uint64_t count : {0u, 3u}) {
        expect_error<std::invalid_argument>([&] { turbid_sample_coordinate_hash(count ? nullptr : ids.data(), count); },
                                            "Turbid sample coordinate set is empty");
    }
}

}  // namespace
