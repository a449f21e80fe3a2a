/*
 * Pins down the argument checks and small geometry helpers that run ahead of photon and BRF
 * requests: grid extent, emission area, view directions, path depths and irradiance-map limits.
 * Most tests are tables of cases run through one helper, which turns a call into "ok" or into an
 * error kind followed by its message. Since whole strings are compared, both the wording and the
 * kind of error are fixed here. Several cases break two rules at once, and the message they expect
 * fixes the order of the checks.
 */
#include "core/photon_grid.h"
#include "core/requests/brf.h"
#include "core/requests/path_depths.h"
#include "tests/support/expect_error.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using orvik::ForwardGridArguments;
using orvik::PhotonGridExtent;

using orvik::test::outcome;

TEST(PhotonGridExtent, TileWhenBothSizesArePositiveElseTheOrthographicWindow) {
    orvik::SensorDescription sensor;
    sensor.ortho_width = 7;
    sensor.ortho_height = 9;
    struct Case {
        float tile_x, tile_y;
        PhotonGridExtent expected;
    };
    // One size that is not positive discards the whole tile: a tile of 0 by 5 gives 7 by 9 from
    // the sensor, not 7 by 5.
    for (const Case& c : {Case{10, 20, {10, 20}}, Case{0, 5, {7, 9}}, Case{5, -1, {7, 9}}, Case{0, 0, {7, 9}}}) {
        orvik::RepetitionSettings rep{100, c.tile_x, c.tile_y};
        const PhotonGridExtent e = orvik::photon_grid_extent(rep, sensor);
        EXPECT_EQ(e.x, c.expected.x) << c.tile_x << " " << c.tile_y;
        EXPECT_EQ(e.y, c.expected.y) << c.tile_x << " " << c.tile_y;
    }
}

TEST(PhotonEmissionArea, TheTileWherePhotonsWrapElseTheBoxFootprint) {
    // The box footprint is (8 - -2) * (6 - 1) = 50, while the tile covers 10 * 20 = 200, so the
    // expected number tells which of the two was used. The tile counts only with repetitions above
    // zero and both sizes positive.
    const orvik::Float3 lo{-2, 1, 0};
    const orvik::Float3 hi{8, 6, 3};
    struct Case {
        orvik::RepetitionSettings repetition;
        double expected;
    };
    // The sensor's window (the grid's extent when no tile is set) never sets the power.
    for (const Case& c :
         {Case{{100, 10, 20}, 200.0}, Case{{0, 10, 20}, 50.0}, Case{{100, 0, 20}, 50.0}, Case{{0, 0, 0}, 50.0}}) {
        // The extent passed here is always 10 by 20, so using it for the area would give 200 in
        // the cases that expect 50.
        EXPECT_EQ(orvik::photon_emission_area(c.repetition, {10, 20}, lo, hi), c.expected)
            << c.repetition.num_repetitions << " " << c.repetition.scene_x_size;
    }
    // A box without a footprint takes no light from above.
    EXPECT_EQ(orvik::photon_emission_area({}, {10, 20}, {0, 0, 0}, {0, 5, 3}), 0.0);
}

TEST(ForwardGridArguments, RefusedInOrderWithTheirMessages) {
    const std::vector<float> two{-1.0f, 1.0f};
    const std::vector<float> one{0.0f};
    const std::vector<float> flat{0.0f, 1.0f, 1.0f};
    const std::vector<float> nan_height{0.0f, std::numeric_limits<float>::quiet_NaN()};
    const std::vector<float> decreasing{1.0f, -1.0f};
    const std::vector<float> three{0.0f, 1.0f, 2.0f};
    const std::vector<float> dirs{0, 0, 1, 0.5f, 0, 0.8660254f};
    // Only the second direction points down, so a check that stopped after the first would miss
    // it. In the next list it is the first direction that is zero.
    const std::vector<float> down{0, 0, 1, 0.5f, 0, -0.8660254f};
    const std::vector<float> zero{0, 0, 0, 0.5f, 0, 0.8660254f};
    const float inf = std::numeric_limits<float>::infinity();
    // A valid call: 5 x 5 cells, one layer, 2 bands, two BRF directions, tile 10 x 10.
    const ForwardGridArguments good{5, 5, two, 2, 2, dirs, 2, 1.0f, {10, 10}};
    struct Case {
        const char* what;
        std::function<void(ForwardGridArguments&)> change;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"valid", [](auto&) {}, "ok"},
        {"one layer height", [&](auto& a) { a.layer_heights = one; },
         "runtime: layer_heights must have at least 2 entries"},
        // The layer count is looked at before everything else, also before nx.
        {"one height, nx 0",
         [&](auto& a) {
             a.layer_heights = one;
             a.nx = 0;
         },
         "runtime: layer_heights must have at least 2 entries"},
        {"nx 0", [](auto& a) { a.nx = 0; }, "invalid: fPAR grid dimensions and band count must be positive"},
        {"ny -1", [](auto& a) { a.ny = -1; }, "invalid: fPAR grid dimensions and band count must be positive"},
        {"bands 0", [](auto& a) { a.num_bands = 0; }, "invalid: fPAR grid dimensions and band count must be positive"},
        // 50000^2 cells, and 46341^2 (just above 2^31 - 1) with one band.
        {"50000 x 50000",
         [](auto& a) {
             // 50000 * 50000 is 2,500,000,000, which would wrap to a negative number in 32 bits,
             // so the product has to be formed in a wider type before it is compared.
             a.nx = a.ny = 50000;
             a.num_bands = a.scene_bands = 1;
         },
         "overflow: fPAR grid element count exceeds signed device index range"},
        {"46341 x 46341",
         [](auto& a) {
             // 46341 squared is 2,147,488,281, which is 4,634 above the limit of 2,147,483,647.
             a.nx = a.ny = 46341;
             a.num_bands = a.scene_bands = 1;
         },
         "overflow: fPAR grid element count exceeds signed device index range"},
        // 2^30 elements times a second layer: 2^31, one past the limit.
        {"layers push past",
         [&](auto& a) {
             a.nx = 32768;
             a.ny = 32768;
             a.num_bands = a.scene_bands = 1;
             // Heights are layer borders, so three of them bound two layers and supply the factor
             // of two.
             a.layer_heights = three;
         },
         "overflow: fPAR grid element count exceeds signed device index range"},
        {"2^31 - 1 elements",
         [](auto& a) {
             // The limit itself is still accepted: with one layer and one band the count is
             // exactly 2^31 - 1.
             a.nx = 2147483647;
             a.ny = 1;
             a.num_bands = a.scene_bands = 1;
         },
         "ok"},
        {"repeated height", [&](auto& a) { a.layer_heights = flat; },
         "invalid: layer_heights must be finite and strictly increasing"},
        {"decreasing", [&](auto& a) { a.layer_heights = decreasing; },
         "invalid: layer_heights must be finite and strictly increasing"},
        {"NaN height", [&](auto& a) { a.layer_heights = nan_height; },
         "invalid: layer_heights must be finite and strictly increasing"},
        {"5 direction values for 2", [&](auto& a) { a.brf_directions = std::span(dirs).first(5); },
         "invalid: brf_directions must hold 3 values per BRF direction"},
        {"no direction values", [&](auto& a) { a.brf_directions = {}; },
         "invalid: brf_directions must hold 3 values per BRF direction"},
        {"no directions asked",
         [&](auto& a) {
             // Zero directions need 3 * 0 = 0 values, so an empty list is refused only when
             // directions were asked for.
             a.brf_directions = {};
             a.num_brf_dirs = 0;
         },
         "ok"},
        {"num_brf_dirs -1", [](auto& a) { a.num_brf_dirs = -1; }, "invalid: num_brf_dirs must not be negative"},
        {"downward direction, prob_sun 2",
         [&](auto& a) {
             a.brf_directions = down;
             // This value is out of range as well, yet the direction's message is expected, so
             // directions are checked before prob_sun.
             a.prob_sun = 2.0f;
         },
         "invalid: BRF observation directions must point upward"},
        {"zero direction", [&](auto& a) { a.brf_directions = zero; },
         "invalid: BRF observation directions must be nonzero"},
        {"prob_sun 1.5", [](auto& a) { a.prob_sun = 1.5f; }, "invalid: prob_sun must lie in [0, 1]"},
        {"prob_sun NaN", [](auto& a) { a.prob_sun = std::numeric_limits<float>::quiet_NaN(); },
         "invalid: prob_sun must lie in [0, 1]"},
        {"prob_sun 0", [](auto& a) { a.prob_sun = 0.0f; }, "ok"},
        {"bands unlike the scene", [](auto& a) { a.num_bands = 1; },
         "invalid: num_bands must equal the scene's band count"},
        {"zero extent", [](auto& a) { a.extent = {0, 10}; },
         "invalid: fPAR grid scene extent must be at least the minimum normalized float"},
        {"infinite extent", [&](auto& a) { a.extent = {10, inf}; },
         "invalid: fPAR grid scene extent must be at least the minimum normalized float"},
    };
    for (const Case& c : cases) {
        // Each case edits a fresh copy, so a change cannot leak into the next one.
        ForwardGridArguments a = good;
        c.change(a);
        EXPECT_EQ(outcome([&] { orvik::check_forward_grid_arguments(a); }), c.expected) << c.what;
    }
}

TEST(BrfViewDirection, UnitVectorsKeepTheirBitsOtherLengthsNormalise) {
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        orvik::Direction3 given, expected;
    };
    // 0.5, 0, 0.8660254 has a squared length one ulp from 1: kept as given.
    for (const Case& c : {Case{{0.5f, 0, 0.8660254f}, {0.5f, 0, 0.8660254f}}, Case{{0, 0, 2}, {0, 0, 1}},
                          Case{{0, 0, 1e20f}, {0, 0, 1}}, Case{{0, 3e-20f, 4e-20f}, {0, 0.6f, 0.8f}}}) {
        // In float, 1e20 squared overflows and 3e-20 squared is subnormal, so a length formed from
        // plain float squares would be infinite or imprecise. Both inputs must still give exact
        // results: 3e-20 and 4e-20 have length 5e-20, hence 0.6 and 0.8.
        EXPECT_EQ(orvik::brf_view_direction(c.given.data(), ""), c.expected) << c.given[2];
    }
    struct Refusal {
        orvik::Direction3 given;
        std::string expected;
    };
    // The caller's label goes straight in front of "BRF", so the label has to bring its own
    // trailing space; the empty label used above adds nothing.
    const std::string nonzero = "invalid: Vulkan BRF observation directions must be nonzero";
    const std::string upward = "invalid: Vulkan BRF observation directions must point upward";
    // A positive z is not enough: (1, 0, 0.0005) is refused as not upward because it is almost
    // horizontal. An infinite z alone gives the upward message, while infinity together with NaN
    // gives the nonzero one.
    for (const Refusal& r :
         {Refusal{{0, 0, 0}, nonzero}, Refusal{{inf, std::nanf(""), 1}, nonzero}, Refusal{{0, 0, inf}, upward},
          Refusal{{1, 0, 0.0005f}, upward}, Refusal{{0, 0, -2}, upward}}) {
        EXPECT_EQ(outcome([&] { orvik::brf_view_direction(r.given.data(), "Vulkan "); }), r.expected)
            << r.given[0] << " " << r.given[1] << " " << r.given[2];
    }
}

// The depths are checked as max_depth, then rr_depth, then max_bounces, so {0, -1, -1} reports
// only the first. A null message selects the text for the argument at fault; any other message
// replaces that text. Zero is valid for the last two depths but not for max_depth.
TEST(PathDepths, RefusedInOrderWithTheArgumentOrTheModesMessage) {
    struct Case {
        orvik::PathDepths depths;
        const char* message;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {{1, 0, 0}, nullptr, "ok"},
        {{0, -1, -1}, nullptr, "invalid: max_depth must be positive"},
        {{-1, 0, 0}, nullptr, "invalid: max_depth must be positive"},
        {{16, -1, -1}, nullptr, "invalid: rr_depth must not be negative"},
        {{16, 5, -1}, nullptr, "invalid: max_bounces must not be negative (0: no limit)"},
        {{16, 5, -1}, "mode depths", "invalid: mode depths"},
        {{2147483647, 2147483647, 2147483647}, "mode depths", "ok"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(outcome([&] { orvik::check_path_depths(c.depths, c.message); }), c.expected)
            << c.depths.max_depth << " " << c.depths.rr_depth << " " << c.depths.max_bounces;
    }
}

// Grid and band sizes come first, then the element count, then the photon count. Thus {4, 4, 0, 0}
// reports the bands and {50000, 50000, 1, 0} the overflow, although zero photons are wrong in
// both.
TEST(IrradianceMapArguments, RefusedInOrderWithTheirMessages) {
    struct Case {
        int32_t nx, ny, bands;
        int64_t photons;
        std::string expected;
    };
    // In the second overflow case 46341 * 23171 is 1,073,767,311 and fits; only the factor of two
    // bands takes it past the limit to 2,147,534,622.
    const std::vector<Case> cases = {
        {4, 4, 2, 1, "ok"},
        {0, 4, 2, 1, "invalid: irradiance-map grid dimensions and band count must be positive"},
        {4, 4, 0, 0, "invalid: irradiance-map grid dimensions and band count must be positive"},
        {50000, 50000, 1, 0, "overflow: irradiance-map grid element count exceeds signed device index range"},
        {46341, 23171, 2, 1, "overflow: irradiance-map grid element count exceeds signed device index range"},
        {4, 4, 2, 0, "invalid: Embree flux photon count must be positive"},
        {4, 4, 2, -5, "invalid: Embree flux photon count must be positive"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(outcome([&] { orvik::check_irradiance_map_request(c.nx, c.ny, c.bands, c.photons); }), c.expected)
            << c.nx << "x" << c.ny << "x" << c.bands << " " << c.photons;
    }
}

TEST(IrradianceMapArguments, SceneSideChecks) {
    // The value is positive, so a plain test for greater than zero would let it through; the limit
    // is about 1.18e-38. The NaN extent below must be refused too, although every ordered
    // comparison with NaN is false.
    const float tiny = 1e-39f;  // subnormal: below the smallest normal float
    struct Case {
        PhotonGridExtent extent;
        float prob_sun;
        int32_t bands, scene_bands;
        std::string expected;
    };
    const std::string extent_error =
        "invalid: irradiance-map scene extent must be at least the minimum normalized float";
    const std::vector<Case> cases = {
        {{10, 10}, 0.5f, 2, 2, "ok"},
        {{0, 10}, 0.5f, 2, 2, extent_error},
        {{10, tiny}, 0.5f, 2, 2, extent_error},
        {{-3, 10}, 0.5f, 2, 2, extent_error},
        {{std::numeric_limits<float>::quiet_NaN(), 10}, 0.5f, 2, 2, extent_error},
        {{10, 10}, -0.1f, 2, 2, "invalid: prob_sun must lie in [0, 1]"},
        {{10, 10}, 1.0f, 3, 2, "invalid: num_bands must equal the scene's band count"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(outcome([&] { orvik::check_irradiance_map_scene(c.extent, c.prob_sun, c.bands, c.scene_bands); }),
                  c.expected)
            << c.extent.x << " " << c.extent.y << " " << c.prob_sun;
    }
}

}  // namespace
