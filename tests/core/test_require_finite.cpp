/*
 * Checks that a scan over floats accepts finite data and otherwise throws an invalid-argument
 * error that starts with the caller's label. It covers both ways to call it, pointer with count
 * and whole vector, on tiny arrays and on one of several million values.
 */
#include "core/require_finite.h"

#include "tests/support/expect_error.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <vector>

namespace {

using orvik::require_finite;
using orvik::test::expect_error;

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
    // With a count of zero the pointer must not be read, so null is accepted.
    EXPECT_NO_THROW(require_finite(nullptr, 0, "co2"));
}

TEST(RequireFinite, LargeArraysScannedOnTheTeamFindAValueAnywhere) {
    // 2^22 is 4,194,304 values, enough for the scan to be shared among threads.
    std::vector<float> values(std::size_t{1} << 22, 1.0f);
    EXPECT_NO_THROW(require_finite(values, "origins"));
    // First, inner and last positions catch a scan that drops the ends of its range or loses a
    // finding made in one part. Each pass spoils a new copy, so exactly one value is bad.
    for (const std::size_t at : {std::size_t{0}, values.size() / 3, values.size() - 1}) {
        std::vector<float> faulty = values;
        faulty[at] = std::numeric_limits<float>::quiet_NaN();
        expect_error<std::invalid_argument>([&] { require_finite(faulty, "origins"); },
                                            "origins contains a non-finite value");
    }
}

}  // namespace
