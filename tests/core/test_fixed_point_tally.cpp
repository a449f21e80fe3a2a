#include "core/device/fixed_point_tally.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <random>
#include <thread>
#include <vector>

namespace orvik {
namespace {

struct PlainWordAdd {
    unsigned long long operator()(unsigned long long* word, unsigned long long value) const {
        const unsigned long long before = *word;
        *word += value;
        return before;
    }
};

struct AtomicWordAdd {
    unsigned long long operator()(unsigned long long* word, unsigned long long value) const {
        return std::atomic_ref<unsigned long long>(*word).fetch_add(value);
    }
};

double sum_in_order(const std::vector<double>& values, int exponent) {
    FixedPointWords tally;
    for (double v : values)
        add_fixed_point_words(&tally.low, &tally.high, fixed_point_words(v, exponent), PlainWordAdd{});
    return fixed_point_value(tally, exponent);
}

TEST(FixedPointTally, ValuesRoundTripAcrossTheWordBoundary) {
    const double unit = 3.0e-7;
    const int exponent = fixed_point_tally_exponent(unit);
    // One photon's power sits between 2^64 and 2^65 units.
    const double scaled = std::ldexp(unit, exponent);
    EXPECT_GE(scaled, kFixedPointWord);
    EXPECT_LT(scaled, 2.0 * kFixedPointWord);
    struct Case {
        double value;
        unsigned long long high;
    };
    for (const Case& c : {Case{unit * 0.25, 0}, Case{unit, 1}, Case{unit * 1.0e6, 0}, Case{unit * 3.0e12, 0}}) {
        const FixedPointWords w = fixed_point_words(c.value, exponent);
        if (c.high != 0) {
            EXPECT_EQ(w.high, c.high);
        }
        EXPECT_DOUBLE_EQ(fixed_point_value(w, exponent), c.value) << c.value;
    }
}

TEST(FixedPointTally, WhatIsNotAboveZeroAddsNothingAndTheHugeSaturates) {
    const int exponent = fixed_point_tally_exponent(1.0);
    for (double v :
         {0.0, -1.0, -0.0, std::numeric_limits<double>::quiet_NaN(), -std::numeric_limits<double>::infinity()}) {
        const FixedPointWords w = fixed_point_words(v, exponent);
        EXPECT_EQ(w.low, 0u);
        EXPECT_EQ(w.high, 0u);
    }
    for (double v : {std::ldexp(1.0, 70), std::numeric_limits<double>::infinity()}) {
        const FixedPointWords w = fixed_point_words(v, exponent);
        EXPECT_EQ(w.low, ~0ull);
        EXPECT_EQ(w.high, ~0ull);
    }
}

TEST(FixedPointTally, CarriesAreCountedOnce) {
    // Low words that wrap many times: the high word counts every wrap.
    FixedPointWords tally;
    const FixedPointWords three_quarters{0xC000000000000000ull, 0};
    for (int i = 0; i < 8; ++i) add_fixed_point_words(&tally.low, &tally.high, three_quarters, PlainWordAdd{});
    EXPECT_EQ(tally.high, 6u);
    EXPECT_EQ(tally.low, 0u);
}

TEST(FixedPointTally, AnyOrderAndAnyThreadsGiveTheSameBits) {
    // Powers over 12 orders of magnitude, as weights after many bounces are.
    std::mt19937_64 rng(7);
    std::uniform_real_distribution<double> exponent_of(-12.0, 0.5);
    const double unit = 0.01;
    const int exponent = fixed_point_tally_exponent(unit);
    std::vector<double> values(40000);
    for (double& v : values) v = unit * std::pow(10.0, exponent_of(rng));
    const auto double_sum = [&values] {
        double sum = 0.0;
        for (double v : values) sum += v;
        return sum;
    };
    const double first = sum_in_order(values, exponent);
    const double first_double = double_sum();
    std::shuffle(values.begin(), values.end(), rng);
    EXPECT_EQ(sum_in_order(values, exponent), first);
    // Where double adds, as atomics make them, part with the order.
    EXPECT_NE(double_sum(), first_double);
    std::reverse(values.begin(), values.end());
    EXPECT_EQ(sum_in_order(values, exponent), first);

    FixedPointWords shared;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (std::size_t i = t; i < values.size(); i += 4) {
                add_fixed_point_words(&shared.low, &shared.high, fixed_point_words(values[i], exponent),
                                      AtomicWordAdd{});
            }
        });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(fixed_point_value(shared, exponent), first);

    // And the sum is the exact one to double rounding.
    long double exact = 0.0L;
    std::sort(values.begin(), values.end());
    for (double v : values) exact += v;
    EXPECT_NEAR(first, static_cast<double>(exact), 1e-12 * first);
}

}  // namespace
}  // namespace orvik
