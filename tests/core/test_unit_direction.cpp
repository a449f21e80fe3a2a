#include "core/unit_direction.h"

#include "tests/support/expect_error.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <string>
#include <vector>

namespace {

using orvik::Direction3;
using orvik::test::outcome;

const float kNaN = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();

// Directions of lengths a kernel's own normalisation would lose (squared
// length overflowing, underflowing) give the unit direction; any other is
// left for the kernel as it is.
TEST(UnitDirection, NormalisableDirectionsKeepWhatTheKernelsCanNormalise) {
    const struct {
        Direction3 given, expected;
    } cases[] = {
        {{0.6f, 0.0f, 0.8f}, {0.6f, 0.0f, 0.8f}},
        {{0.0f, 0.0f, -2.0f}, {0.0f, 0.0f, -2.0f}},
        {{1e19f, 0.0f, 1e19f}, {1e19f, 0.0f, 1e19f}},  // 2e38: still a float
        {{1e20f, 0.0f, -1e20f}, {1.0f, 0.0f, -1.0f}},
        {{3e38f, 0.0f, 3e38f}, {1.0f, 0.0f, 1.0f}},
        {{0.0f, 1e-23f, 0.0f}, {0.0f, 1.0f, 0.0f}},
        {{2e-19f, 0.0f, 1e-19f}, {2e-19f, 0.0f, 1e-19f}},  // 5e-38: still normal
        {{2e-20f, 0.0f, 1e-20f}, {1.0f, 0.0f, 0.5f}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(orvik::normalisable_direction(c.given.data(), "sun"), c.expected) << c.given[0];
    }
}

TEST(UnitDirection, UnitVectorsOfAnyLengthAndUnitInputsAsGiven) {
    // A unit vector rounded to float is returned bit for bit.
    const float third = static_cast<float>(1.0 / std::sqrt(3.0));
    const Direction3 as_given[] = {{0.0f, 0.0f, -1.0f}, {0.6f, 0.0f, 0.8f}, {third, -third, third}};
    for (const Direction3& d : as_given) EXPECT_EQ(orvik::unit_direction(d.data(), "sun"), d);
    const struct {
        Direction3 given, expected;
    } cases[] = {
        {{0.0f, 0.0f, -2.0f}, {0.0f, 0.0f, -1.0f}},  {{0.0f, 0.0f, -0.5f}, {0.0f, 0.0f, -1.0f}},
        {{0.0f, 0.0f, -1e19f}, {0.0f, 0.0f, -1.0f}}, {{0.0f, 0.0f, -1e-19f}, {0.0f, 0.0f, -1.0f}},
        {{0.0f, -1e20f, 0.0f}, {0.0f, -1.0f, 0.0f}}, {{3e38f, 0.0f, 3e38f}, {std::sqrt(0.5f), 0.0f, std::sqrt(0.5f)}},
    };
    for (const auto& c : cases) {
        const Direction3 d = orvik::unit_direction(c.given.data(), "sun");
        for (int k = 0; k < 3; ++k) EXPECT_NEAR(d[k], c.expected[k], 1e-7f) << c.given[k];
    }
}

TEST(UnitDirection, NoDirectionIsRefusedNamingTheArgument) {
    const struct {
        Direction3 given;
        std::string single, array;
    } cases[] = {
        {{0.0f, 0.0f, 0.0f}, "invalid: sun must be non-zero", "invalid: d contains a zero direction"},
        {{-0.0f, 0.0f, -0.0f}, "invalid: sun must be non-zero", "invalid: d contains a zero direction"},
        {{0.0f, kNaN, 1.0f}, "invalid: sun must be finite", "invalid: d contains a non-finite value"},
        {{kInf, 0.0f, 0.0f}, "invalid: sun must be finite", "invalid: d contains a non-finite value"},
    };
    for (const auto& c : cases) {
        EXPECT_FALSE(orvik::is_normalisable(c.given.data()));
        EXPECT_EQ(outcome([&] { orvik::normalisable_direction(c.given.data(), "sun"); }), c.single);
        EXPECT_EQ(outcome([&] { orvik::unit_direction(c.given.data(), "sun"); }), c.single);
        // The fault of the second direction of an array.
        const std::vector<float> values{0.0f, 0.0f, 1.0f, c.given[0], c.given[1], c.given[2]};
        EXPECT_EQ(outcome([&] { orvik::require_normalisable_directions(values, "d"); }), c.array);
        EXPECT_EQ(outcome([&] { orvik::unit_directions(values, "d"); }), c.array);
    }
}

// The check says when no copy will be made, so that a caller can skip it.
TEST(UnitDirection, AnArrayIsCopiedOnlyWhenADirectionChanges) {
    const std::vector<float> unit{0.0f, 0.0f, -1.0f, 0.6f, 0.0f, 0.8f};
    EXPECT_TRUE(orvik::require_normalisable_directions(unit, "d"));
    EXPECT_TRUE(orvik::unit_directions(unit, "d").empty());
    const std::vector<float> mixed{0.0f, 0.0f, -1.0f, 0.0f, 0.0f, -2.0f, 0.6f, 0.0f, 0.8f};
    const std::vector<float> expected{0.0f, 0.0f, -1.0f, 0.0f, 0.0f, -1.0f, 0.6f, 0.0f, 0.8f};
    EXPECT_FALSE(orvik::require_normalisable_directions(mixed, "d"));
    EXPECT_EQ(orvik::unit_directions(mixed, "d"), expected);
}

TEST(UnitDirection, RowsOfFourReadTheirFirstThreeAndKeepTheFourth) {
    // The fourth value is not part of the direction: a NaN there is kept.
    const std::vector<float> unit{0.0f, 0.0f, -1.0f, kNaN, 0.6f, 0.0f, 0.8f, 7.0f};
    EXPECT_TRUE(orvik::unit_directions(unit, 4, "d").empty());
    const std::vector<float> mixed{0.0f, 0.0f, -2.0f, 5.0f, 0.6f, 0.0f, 0.8f, 7.0f};
    const std::vector<float> expected{0.0f, 0.0f, -1.0f, 5.0f, 0.6f, 0.0f, 0.8f, 7.0f};
    EXPECT_EQ(orvik::unit_directions(mixed, 4, "d"), expected);
    const std::vector<float> zero{0.0f, 0.0f, -1.0f, 1.0f, 0.0f, 0.0f, 0.0f, 1.0f};
    EXPECT_EQ(outcome([&] { orvik::require_normalisable_directions(zero, 4, "d"); }),
              "invalid: d contains a zero direction");
    EXPECT_EQ(outcome([&] { orvik::unit_directions(zero, 4, "d"); }), "invalid: d contains a zero direction");
}

// A survey's million directions are tested on the thread team: the first
// fault in array order still names the message, and only a changed
// direction makes a copy, wherever it lies.
TEST(UnitDirection, LargeArraysAnswerAsSmallOnes) {
    constexpr std::size_t kCount = 1 << 20;
    std::vector<float> unit(3 * kCount);
    for (std::size_t i = 0; i < kCount; ++i) {
        const float lean = 0.001f * static_cast<float>(i % 97);
        const float z = -std::sqrt(1.0f - lean * lean);
        unit[3 * i] = lean;
        unit[3 * i + 2] = z;
    }
    EXPECT_TRUE(orvik::require_normalisable_directions(unit, "d"));
    EXPECT_TRUE(orvik::unit_directions(unit, "d").empty());

    std::vector<float> longer = unit;
    longer[3 * (kCount - 1) + 2] = -4.0f;
    longer[3 * (kCount - 1)] = 0.0f;
    EXPECT_FALSE(orvik::require_normalisable_directions(longer, "d"));
    std::vector<float> expected = longer;
    expected[3 * (kCount - 1) + 2] = -1.0f;
    EXPECT_EQ(orvik::unit_directions(longer, "d"), expected);

    // (index, values) of faults; the first in the array decides.
    const struct {
        std::size_t first, second;
        Direction3 first_value, second_value;
        std::string message;
    } cases[] = {
        {kCount - 1, kCount - 1, {kNaN, 0.0f, 1.0f}, {kNaN, 0.0f, 1.0f}, "invalid: d contains a non-finite value"},
        {3, kCount - 2, {0.0f, 0.0f, 0.0f}, {kInf, 0.0f, 0.0f}, "invalid: d contains a zero direction"},
        {kCount / 2, kCount / 2 + 1, {0.0f, kNaN, 0.0f}, {0.0f, 0.0f, 0.0f}, "invalid: d contains a non-finite value"},
    };
    for (const auto& c : cases) {
        std::vector<float> faulty = unit;
        std::copy(c.second_value.begin(), c.second_value.end(), faulty.begin() + 3 * c.second);
        std::copy(c.first_value.begin(), c.first_value.end(), faulty.begin() + 3 * c.first);
        EXPECT_EQ(outcome([&] { orvik::require_normalisable_directions(faulty, "d"); }), c.message) << c.first;
        EXPECT_EQ(outcome([&] { orvik::unit_directions(faulty, "d"); }), c.message) << c.first;
    }
}

}  // namespace
