/*
 * Table-driven tests of two array checks: the overflow-checked product of a list of extents, and
 * the scan of a counted float buffer for NaN and infinities. A row holds an input and its expected
 * outcome. Rows that must fail go through expect_error with the exception type and the message,
 * which starts with the name passed as the last argument.
 */
#include "core/array_checks.h"

#include "tests/support/expect_error.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <vector>

namespace {

using orvik::checked_shape_size;
using orvik::require_finite;
using orvik::test::expect_error;

constexpr std::uint64_t k2e32 = std::uint64_t{1} << 32;
constexpr std::uint64_t k2e63 = std::uint64_t{1} << 63;
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// kMax - k2e32 + 1 is 2^64 - 2^32, the exact product of 2^32 and 2^32 - 1, written so that no step
// leaves 64 bits. Raising the second factor by one gives 2^64, the first value that no longer
// fits.
TEST(CheckedShapeSize, ProductOrOverflowBeforeTheMultiplication) {
    const struct {
        std::vector<std::uint64_t> extents;
        std::uint64_t size;  // ignored when overflows
        bool overflows;
    } cases[] = {
        {{}, 1, false},
        {{3, 4, 5}, 60, false},
        {{0, k2e63}, 0, false},
        {{k2e63, 0, k2e63}, 0, false},
        {{k2e32, k2e32 - 1}, kMax - k2e32 + 1, false},
        {{kMax, 1}, kMax, false},
        {{k2e32, k2e32}, 0, true},
        {{kMax, 2}, 0, true},
        // The overflow is caught when it happens, even if a later extent is 0.
        {{k2e63, 2, 0}, 0, true},
    };
    for (const auto& c : cases) {
        if (c.overflows) {
            expect_error<std::invalid_argument>([&] { checked_shape_size(c.extents, "apar"); },
                                                "apar size overflows size_t");
        } else {
            EXPECT_EQ(checked_shape_size(c.extents, "apar"), c.size) << c.extents.size();
        }
    }
}

TEST(RequireFinite, FirstNonFiniteValueWithinTheCount) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const struct {
        std::vector<float> values;
        std::uint64_t count;
        bool finite;
    } cases[] = {
        {{}, 0, true},
        {{1.0f, -3.0e38f, 0.0f}, 3, true},
        {{1.0f, nan}, 1, true},  // past the count
        {{1.0f, nan}, 2, false},
        {{inf}, 1, false},
        {{2.0f, -inf}, 2, false},
    };
    for (const auto& c : cases) {
        if (c.finite) {
            EXPECT_NO_THROW(require_finite(c.values.data(), c.count, "co2"));
        } else {
            expect_error<std::invalid_argument>([&] { require_finite(c.values.data(), c.count, "co2"); },
                                                "co2 contains a non-finite value");
        }
    }
    // With a count of zero the pointer may be null, so an empty array needs no storage behind it.
    EXPECT_NO_THROW(require_finite(nullptr, 0, "co2"));
}

}  // namespace
