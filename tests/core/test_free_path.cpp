/*
 * Checks collision sampling and the hotspot correction in turbid media against closed forms.
 * sample_combined_free_path adds the extinctions of the active media along a normalised direction,
 * draws one distance from the sum and uses a second sample to pick the medium in proportion to its
 * share. conditional_hotspot_transmittance takes the optical depth of a source leg and gives back
 * the part shared with the observation leg. Media are either vegetation, with extinction equal to
 * leaf area density times a projection G, or homogeneous records with a fixed majorant, which keep
 * the expected sums simple.
 */
#include "core/device/free_path.h"

#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/leaf_projection.h"
#include "core/optical_turbid_diagnostics.h"

namespace {

using orvik::OpticalTurbidMediumRecord;
using orvik::Vec3f;

OpticalTurbidMediumRecord vegetation(float lad, int type, float leaf_length = 0.0f) {
    return orvik::make_vegetation_medium(lad, type, 1, leaf_length, orvik::leaf_projection_table());
}

// Starts from a vegetation record with no leaves and then changes its kind, so the majorant alone
// sets the extinction and direction plays no part.
OpticalTurbidMediumRecord homogeneous(float majorant) {
    OpticalTurbidMediumRecord r = vegetation(0.0f, 0);
    r.medium_kind = orvik::kMediumKindHomogeneous;
    r.extinction_majorant = majorant;
    return r;
}

const std::vector<float> kUp{0.0f, 0.0f, 1.0f};

// Returns the message of a thrown std::exception, or an empty string when nothing is thrown, so a
// call that wrongly succeeds fails the comparison with the expected text. The exception type is
// lost; tests that care about it use EXPECT_THROW as well.
template <class F>
std::string error_of(F&& f) {
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

TEST(SampleCombinedFreePath, OneVegetationMediumAlongTheZenith) {
    const std::vector<OpticalTurbidMediumRecord> media{vegetation(2.0f, 1)};
    const std::vector<int32_t> ids{0};
    const auto s = orvik::sample_combined_free_path(media, ids, kUp, 0.5f, 0.2f);
    // 2 x G_planophile(0) and -ln(0.5) / sigma.
    EXPECT_NEAR(s.total_extinction, 1.6976527f, 1e-6f);
    // In numbers, 0.6931 / 1.6977 = 0.4083.
    EXPECT_NEAR(s.distance, 0.4082974f, 1e-6f);
    // slot is the position in the active id list, medium the id found there; with one medium both
    // are 0.
    EXPECT_EQ(s.slot, 0);
    EXPECT_EQ(s.medium, 0);
}

TEST(SampleCombinedFreePath, NoActiveMediumMeansNoCollision) {
    const std::vector<OpticalTurbidMediumRecord> media{vegetation(2.0f, 1)};
    const auto s = orvik::sample_combined_free_path(media, std::vector<int32_t>{}, kUp, 0.5f, 0.2f);
    EXPECT_EQ(s.distance, 3.4028234663852886e+38f);
    EXPECT_EQ(s.total_extinction, 0.0f);
    EXPECT_EQ(s.slot, -1);
    EXPECT_EQ(s.medium, -1);
}

// The medium is active but its extinction is zero. Dividing by that sum would not give a usable
// distance, so the result must be the same as with an empty list.
TEST(SampleCombinedFreePath, MediumWithoutLeavesMeansNoCollision) {
    const std::vector<OpticalTurbidMediumRecord> media{vegetation(0.0f, 1)};
    const auto s = orvik::sample_combined_free_path(media, std::vector<int32_t>{0}, kUp, 0.5f, 0.2f);
    EXPECT_EQ(s.distance, orvik::kNoCollisionDistance);
    EXPECT_EQ(s.slot, -1);
    EXPECT_EQ(s.medium, -1);
}

struct SelectionCase {
    float distance_sample;
    float selection_sample;
    int32_t slot;
    float distance;
};

// The sum is 4, so slot 0 owns selection samples up to 1/4. A sample of 0.2 becomes 0.8, within
// the first extinction of 1; a sample of 0.3 becomes 1.2 and passes on to slot 1. The distance
// depends on the sum alone, not on the slot chosen.
TEST(SampleCombinedFreePath, TwoMediaOfExtinctionOneAndThree) {
    const std::vector<OpticalTurbidMediumRecord> media{homogeneous(1.0f), homogeneous(3.0f)};
    const std::vector<int32_t> ids{0, 1};
    const SelectionCase cases[] = {
        {0.5f, 0.2f, 0, static_cast<float>(std::log(2.0) / 4.0)},
        {0.5f, 0.3f, 1, static_cast<float>(std::log(2.0) / 4.0)},
        // 1.0 is clamped below 1, still the last slot.
        {0.5f, 1.0f, 1, static_cast<float>(std::log(2.0) / 4.0)},
        // A distance sample of 1 is kept finite: -ln(1e-7) / 4.
        {1.0f, 0.2f, 0, 4.0295239f},
    };
    for (const auto& c : cases) {
        const auto s = orvik::sample_combined_free_path(media, ids, kUp, c.distance_sample, c.selection_sample);
        EXPECT_EQ(s.slot, c.slot) << c.selection_sample;
        EXPECT_EQ(s.medium, c.slot);
        EXPECT_EQ(s.total_extinction, 4.0f);
        EXPECT_NEAR(s.distance, c.distance, 1e-6f) << c.distance_sample;
        EXPECT_TRUE(std::isfinite(s.distance));
    }
    // Distance sample 0: -ln(1) / S is a negative zero.
    const auto zero = orvik::sample_combined_free_path(media, ids, kUp, 0.0f, 0.2f);
    EXPECT_EQ(zero.distance, 0.0f);
    // Negative zero compares equal to zero, so the check above accepts either sign; this one pins
    // the sign.
    EXPECT_TRUE(std::signbit(zero.distance));
}

TEST(SampleCombinedFreePath, EqualExtinctionsSplitAtOneHalf) {
    const float extinctions[] = {2.0f, 2.0f};
    // Ids that differ from their slots show that medium is looked up through the list and is not
    // the slot itself.
    const int32_t ids[] = {5, 9};
    const struct {
        float u;
        int32_t slot;
    } cases[] = {{0.0f, 0}, {0.49f, 0}, {0.5f, 0}, {0.51f, 1}, {-3.0f, 0}, {7.0f, 1}};
    // With a sum of 4, a sample of 0.5 lands exactly on the first extinction, 2, and still belongs
    // to slot 0: the upper edge is inclusive. Samples outside the unit range are clamped, so -3
    // picks the first slot and 7 the last.
    for (const auto& c : cases) {
        const auto s = orvik::combined_free_path_from_extinctions(extinctions, ids, 2, 0.5f, c.u);
        EXPECT_EQ(s.slot, c.slot) << c.u;
        EXPECT_EQ(s.medium, ids[c.slot]);
    }
}

TEST(SampleCombinedFreePath, StratifiedSamplesFollowTheExponentialLaw) {
    // 1e5 stratified samples u = (i + 0.5) / 1e5: the mean of -ln(1 - u) / S
    // is 1/S up to the 1e-7 cap and the midpoint error, both below 1e-4 here.
    const std::vector<OpticalTurbidMediumRecord> media{homogeneous(1.0f), homogeneous(3.0f)};
    const std::vector<int32_t> ids{0, 1};
    const int n = 100000;
    double sum = 0.0;
    int slot1 = 0;
    for (int i = 0; i < n; ++i) {
        const float u = static_cast<float>((i + 0.5) / n);
        // One u serves both samples. That ties distance to slot, but only their separate averages
        // are checked, and each of those still sees an evenly spread sample.
        const auto s = orvik::sample_combined_free_path(media, ids, kUp, u, u);
        sum += s.distance;
        slot1 += s.slot == 1;
    }
    EXPECT_NEAR(sum / n, 0.25, 1e-3);
    // Slot 1 holds 3/4 of the extinction; stratification leaves 1/n error.
    EXPECT_NEAR(static_cast<double>(slot1) / n, 0.75, 1e-3);
}

// Rows with two faults fix the order of the checks: the medium count comes before the direction's
// length, and the length before the id range. Callers see the message of the earliest check that
// fails.
TEST(SampleCombinedFreePath, RefusesMalformedArgumentsInOrder) {
    const std::vector<OpticalTurbidMediumRecord> media{vegetation(2.0f, 1)};
    const std::vector<int32_t> nine(9, 0);
    const std::vector<float> two{0.0f, 1.0f};
    const struct {
        std::vector<int32_t> ids;
        std::vector<float> direction;
        std::string message;
    } cases[] = {
        {nine, kUp, "At most 8 overlapping active turbid media are supported."},
        {nine, two, "At most 8 overlapping active turbid media are supported."},
        {{0}, two, "direction must contain three values"},
        {{1}, two, "direction must contain three values"},
        {{0, 1}, kUp, "active medium ids contains an invalid id"},
        {{-1}, kUp, "active medium ids contains an invalid id"},
        {{0}, {0.0f, 0.0f, 0.0f}, "direction must be a non-zero finite vector"},
        {{0}, {NAN, 0.0f, 1.0f}, "direction must be a non-zero finite vector"},
    };
    for (const auto& c : cases) {
        EXPECT_THROW(orvik::sample_combined_free_path(media, c.ids, c.direction, 0.5f, 0.5f), std::invalid_argument);
        EXPECT_EQ(error_of([&] { orvik::sample_combined_free_path(media, c.ids, c.direction, 0.5f, 0.5f); }),
                  c.message);
    }
}

TEST(SampleCombinedFreePath, NonUnitDirectionIsNormalisedBeforeTheGLookup) {
    // (3, 0, 4) is 36.87 degrees from the zenith (planophile G 0.686); taken
    // as given its z of 4 would be clamped to 1 and read G(0) = 0.849.
    const std::vector<OpticalTurbidMediumRecord> media{vegetation(1.0f, 1)};
    const std::vector<int32_t> ids{0};
    const auto scaled = orvik::sample_combined_free_path(media, ids, std::vector<float>{3.0f, 0.0f, 4.0f}, 0.5f, 0.5f);
    const auto unit = orvik::sample_combined_free_path(media, ids, std::vector<float>{0.6f, 0.0f, 0.8f}, 0.5f, 0.5f);
    EXPECT_NEAR(scaled.total_extinction, unit.total_extinction, 1e-6f);
    // Guards against both calls being wrong alike: 0.9 x 0.849 = 0.764 lies between the right G of
    // 0.686 and the zenith value.
    EXPECT_LT(scaled.total_extinction, 0.9f * media[0].projection_g[0]);
}

TEST(ConditionalHotspotTransmittance, WithoutLeafSizeIsBeerLambert) {
    const std::vector<OpticalTurbidMediumRecord> media{vegetation(1.0f, 0, 0.0f)};
    const std::vector<float> s{0.0f, 0.0f, 1.0f};
    const std::vector<float> o{0.6f, 0.0f, 0.8f};
    for (const float tau : {0.0f, 0.3f, 2.0f}) {
        EXPECT_FLOAT_EQ(orvik::conditional_hotspot_transmittance(media, 0, tau, 1.0f, 1.0f, s, o), std::exp(-tau));
    }
    // A negative optical depth is treated as none, so the transmittance cannot rise above 1.
    EXPECT_EQ(orvik::conditional_hotspot_transmittance(media, 0, -0.5f, 1.0f, 1.0f, s, o), 1.0f);
}

TEST(ConditionalHotspotTransmittance, CoincidentDirectionsShareThePath) {
    // The arguments after the medium id are the source leg's optical depth, its length and the
    // observation leg's length. With coincident directions and a source leg no longer than the
    // observation leg, the whole depth is shared and nothing is lost.
    const std::vector<OpticalTurbidMediumRecord> media{vegetation(1.0f, 0, 0.1f)};
    // sigma = 1 x 0.5 along any direction (spherical leaves).
    for (const float r : {0.5f, 1.0f}) {
        EXPECT_EQ(orvik::conditional_hotspot_transmittance(media, 0, 0.5f * r, r, 1.0f, kUp, kUp), 1.0f) << r;
    }
    // Only the source leg beyond the observation leg attenuates.
    EXPECT_FLOAT_EQ(orvik::conditional_hotspot_transmittance(media, 0, 1.5f, 3.0f, 1.0f, kUp, kUp),
                    std::exp(-0.5f * 2.0f));
}

// The expected value is rebuilt in double precision from the formula, with the source leg r longer
// than the observation leg x.
TEST(ConditionalHotspotTransmittance, SeparatedDirectionsGiveBackTheSharedDepth) {
    const float leaf = 0.2f;
    const std::vector<OpticalTurbidMediumRecord> media{vegetation(1.0f, 0, leaf)};
    const std::vector<float> s{0.0f, 0.0f, 1.0f};
    const std::vector<float> o{0.6f, 0.0f, 0.8f};
    const double sigma = 0.5;  // spherical G, LAD 1
    const double r = 2.0, x = 1.5, tau = sigma * r;
    // Length of the difference between the two unit directions, (-0.6, 0, 0.2). Divided by leaf
    // size it gives the rate k at which the correlation decays along the path: 0.632 / 0.2 = 3.16.
    const double w = std::sqrt(0.36 + 0.04);
    const double k = w / leaf;
    // The shared depth comes to 0.157, so the result is exp(0.157 - 1) = 0.430 against 0.368
    // without correlation. The outer minimum caps it at the depth of the shorter leg, 0.75 here,
    // so that no more is given back than both legs have in common.
    const double h = std::min(sigma * (1.0 - std::exp(-k * std::min(x, r))) / k, std::min(r * sigma, x * sigma));
    const float t = orvik::conditional_hotspot_transmittance(media, 0, static_cast<float>(tau), 2.0f, 1.5f, s, o);
    EXPECT_NEAR(t, std::exp(h - tau), 1e-6);
    EXPECT_GT(t, std::exp(-tau));
}

TEST(ConditionalHotspotTransmittance, CorrelationFadesAwayFromTheHotspot) {
    const std::vector<OpticalTurbidMediumRecord> media{vegetation(1.0f, 0, 0.1f)};
    // Starting at 1 makes the first angle prove that even half a degree of separation costs some
    // transmittance.
    float previous = 1.0f;
    for (const float angle_deg : {0.5f, 2.0f, 10.0f, 40.0f}) {
        const float a = angle_deg * static_cast<float>(M_PI) / 180.0f;
        const std::vector<float> o{std::sin(a), 0.0f, std::cos(a)};
        const float t = orvik::conditional_hotspot_transmittance(media, 0, 1.0f, 2.0f, 2.0f, kUp, o);
        EXPECT_LT(t, previous) << angle_deg;
        // The shared depth only shrinks towards zero as the angle grows, so plain attenuation over
        // the full depth of 1 is the floor.
        EXPECT_GE(t, std::exp(-1.0f));
        previous = t;
    }
}

TEST(ConditionalHotspotTransmittance, RefusesMalformedArguments) {
    const std::vector<OpticalTurbidMediumRecord> media{vegetation(1.0f, 0, 0.1f)};
    const std::vector<float> two{0.0f, 1.0f};
    EXPECT_EQ(error_of([&] { orvik::conditional_hotspot_transmittance(media, 0, 1, 1, 1, two, kUp); }),
              "source and observation directions need 3 values");
    EXPECT_EQ(error_of([&] { orvik::conditional_hotspot_transmittance(media, 0, 1, 1, 1, kUp, two); }),
              "source and observation directions need 3 values");
    EXPECT_THROW(orvik::conditional_hotspot_transmittance(media, 1, 1, 1, 1, kUp, kUp), std::out_of_range);
    EXPECT_EQ(error_of([&] { orvik::conditional_hotspot_transmittance(media, -1, 1, 1, 1, kUp, kUp); }),
              "invalid vector subscript");
    // A zero vector has the right length and is refused by a later check, because it cannot be
    // normalised.
    EXPECT_THROW(orvik::conditional_hotspot_transmittance(media, 0, 1, 1, 1, std::vector<float>{0, 0, 0}, kUp),
                 std::invalid_argument);
}

}  // namespace
