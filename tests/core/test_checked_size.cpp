/*
 * Tests the size arithmetic that must not wrap: the product of extents, a count plus one, and the
 * limit on counts used as native device indices. The outcome helper turns a call into text, "ok"
 * on return or "invalid: " and the message on refusal, so one string comparison covers both
 * results.
 */
#include "core/checked_size.h"
#include "tests/support/expect_error.h"
#include "tests/support/test_values.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace {

using orvik::test::outcome;

using orvik::test::kAllOnes;

TEST(CheckedShapeSize, ProductOrOverflowNamed) {
    struct Case {
        std::vector<std::uint64_t> extents;
        std::string expected;  // the product, or the outcome
    };
    const Case cases[] = {
        {{}, "1"},
        {{3, 4, 5}, "60"},
        {{0, std::uint64_t{1} << 63}, "0"},                    // a zero factor ends the growth
        {{std::uint64_t{1} << 63, 0, kAllOnes}, "0"},          // so does a later zero
        {{kAllOnes, 1}, std::to_string(kAllOnes)},              // exactly the largest value
        {{std::uint64_t{1} << 32, std::uint64_t{1} << 32}, "invalid: grid size overflows size_t"},
        {{std::uint64_t{1} << 32, (std::uint64_t{1} << 32) - 1},
         std::to_string(kAllOnes - ((std::uint64_t{1} << 32) - 1))},
        {{3, kAllOnes / 2}, "invalid: grid size overflows size_t"},
    };
    // The row {3, kAllOnes / 2} overflows with no power of two as a factor: 3 * (2^63 - 1) is 2^64
    // + 2^63 - 3.
    for (const Case& c : cases) {
        std::uint64_t product = 0;
        const std::string got = outcome([&] { product = orvik::checked_shape_size(c.extents, "grid"); });
        EXPECT_EQ(got == "ok" ? std::to_string(product) : got, c.expected) << testing::PrintToString(c.extents);
    }
}

TEST(CheckedCounts, OffsetRowsAndDeviceIndexLimit) {
    // An offset array has one entry more than its rows, so kAllOnes - 1 is the last count that
    // still fits.
    EXPECT_EQ(orvik::checked_count_plus_one(kAllOnes - 1, "rows"), kAllOnes);
    EXPECT_EQ(outcome([] { orvik::checked_count_plus_one(kAllOnes, "overlap offsets"); }),
              "invalid: overlap offsets size overflows size_t");
    // The limit is the largest signed 32-bit value: 2^31 - 1 passes and 2^31 is refused.
    EXPECT_EQ(outcome([] { orvik::check_native_device_indexing(2147483647u, "Turbid component"); }), "ok");
    EXPECT_EQ(outcome([] { orvik::check_native_device_indexing(2147483648u, "Turbid component"); }),
              "invalid: Turbid component exceeds native device indexing");
}

}  // namespace
