#include "core/device/fixed_point_tally.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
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

// Adds every value; returns the sum, or NaN when an add passed the range.
double sum_in_order(const std::vector<double>& values, int exponent) {
    FixedPointWords tally;
    bool past = false;
    for (double v : values) {
        const FixedPointWords w = fixed_point_words(v, exponent, past);
        past = add_fixed_point_words(&tally.low, &tally.high, w, PlainWordAdd{}) || past;
    }
    return past ? std::numeric_limits<double>::quiet_NaN() : fixed_point_value(tally, exponent);
}

TEST(FixedPointTally, ValuesRoundTripAcrossTheWordBoundary) {
    const int exponent = 80;
    struct Case {
        double value;
        unsigned long long high;
    };
    for (const Case& c : {Case{3e-7, 0}, Case{std::ldexp(1.0, -16), 1}, Case{std::ldexp(3.0, -10), 192},
                          Case{1.0e6 + 0.125, (1000000ull << 16) + 8192}}) {
        bool past = false;
        const FixedPointWords w = fixed_point_words(c.value, exponent, past);
        EXPECT_FALSE(past);
        EXPECT_EQ(w.high, c.high) << c.value;
        EXPECT_DOUBLE_EQ(fixed_point_value(w, exponent), c.value) << c.value;
    }
}

TEST(FixedPointTally, WhatIsNotAboveZeroAddsNothingAndWhatDoesNotFitIsReported) {
    const int exponent = 64;
    for (double v :
         {0.0, -1.0, -0.0, std::numeric_limits<double>::quiet_NaN(), -std::numeric_limits<double>::infinity()}) {
        bool past = false;
        const FixedPointWords w = fixed_point_words(v, exponent, past);
        EXPECT_EQ(w.low, 0u);
        EXPECT_EQ(w.high, 0u);
        EXPECT_FALSE(past);
    }
    for (double v : {std::ldexp(1.0, 64), std::ldexp(1.0, 70), std::numeric_limits<double>::infinity()}) {
        bool past = false;
        fixed_point_words(v, exponent, past);
        EXPECT_TRUE(past) << v;
    }
    bool past = false;
    fixed_point_words(std::nextafter(std::ldexp(1.0, 64), 0.0), exponent, past);
    EXPECT_FALSE(past);
}

TEST(FixedPointTally, CarriesAreCountedOnceAndASumPast128BitsIsReported) {
    // Low words that wrap many times: the high word counts every wrap.
    FixedPointWords tally;
    const FixedPointWords three_quarters{0xC000000000000000ull, 0};
    for (int i = 0; i < 8; ++i)
        EXPECT_FALSE(add_fixed_point_words(&tally.low, &tally.high, three_quarters, PlainWordAdd{}));
    EXPECT_EQ(tally.high, 6u);
    EXPECT_EQ(tally.low, 0u);
    // 2^127 twice wraps the high word; so does a carry into a full one.
    FixedPointWords top;
    const FixedPointWords half{0, 0x8000000000000000ull};
    EXPECT_FALSE(add_fixed_point_words(&top.low, &top.high, half, PlainWordAdd{}));
    EXPECT_TRUE(add_fixed_point_words(&top.low, &top.high, half, PlainWordAdd{}));
    FixedPointWords full{~0ull, ~0ull};
    EXPECT_TRUE(add_fixed_point_words(&full.low, &full.high, FixedPointWords{1, 0}, PlainWordAdd{}));
    FixedPointWords carry{~0ull, 0};
    EXPECT_TRUE(add_fixed_point_words(&carry.low, &carry.high, FixedPointWords{1, ~0ull}, PlainWordAdd{}));
}

// The exponent rule: a run of `photons` photons, each depositing the
// largest power up to `deposits` times in one value, sums without passing
// the range, and one deposit keeps 63 bits or more below that power.
struct ScaleCase {
    double largest;
    std::int64_t photons;
    std::int64_t deposits;
};

TEST(FixedPointTally, TheExponentHoldsEveryRunOfAnyPowerAndKeepsItsPrecision) {
    const ScaleCase cases[] = {{0.866e-4, 2000, 17},   {1e-30, 1000000, 17},
                               {1e30, 1000000, 17},    {8.66e16, 1000000, 17},
                               {1e-300, 1, 1},         {1.7e300, 1000000, 1000},
                               {3.0, 1ll << 40, 65},   {0.5, 1ll << 62, 1ll << 31},
                               {1e10 * 1e-2, 2000, 2}, {std::ldexp(1.0, 20), 1ll << 20, 16}};
    for (const ScaleCase& c : cases) {
        const int exponent = fixed_point_tally_exponent(c.largest, c.photons, c.deposits);
        bool past = false;
        fixed_point_words(c.largest, exponent, past);
        EXPECT_FALSE(past) << c.largest;
        EXPECT_GE(std::ldexp(c.largest, exponent), std::ldexp(1.0, 63)) << c.largest << " " << c.photons;
        // What the photon count and deposits allow within the margin fits.
        const double most =
            std::ldexp(c.largest, exponent) * static_cast<double>(c.photons) * static_cast<double>(c.deposits);
        if (fixed_point_count_bits(c.photons) + fixed_point_count_bits(c.deposits) + kFixedPointTallyMargin <=
            kFixedPointTallyMostHeadroom) {
            EXPECT_LE(most, std::ldexp(1.0, 128 - kFixedPointTallyMargin)) << c.largest << " " << c.photons;
        }
    }
    // No power (no source) and a bound past double still give an exponent.
    EXPECT_EQ(fixed_point_tally_exponent(0.0, 10, 2), fixed_point_tally_exponent(1.0, 10, 2));
    EXPECT_EQ(fixed_point_tally_exponent(std::numeric_limits<double>::infinity(), 10, 2),
              fixed_point_tally_exponent(1.0, 10, 2));
}

TEST(FixedPointTally, ARunAtItsExponentKeepsLargeAndSmallDeposits) {
    // 2000 deposits of the largest power and 2000 of 2^-50 of it, apart and
    // together: none is dropped or wrapped at any magnitude, each loses less
    // than the last bit, 2^-exponent.
    for (double largest : {1e-26, 8.66e-5, 8.66e16, 1e38}) {
        const int exponent = fixed_point_tally_exponent(largest, 4000, 17);
        const double small = std::ldexp(largest, -50);
        const std::vector<double> large_ones(2000, largest);
        const std::vector<double> small_ones(2000, small);
        std::vector<double> both = large_ones;
        both.insert(both.end(), small_ones.begin(), small_ones.end());
        const auto within = [exponent](double sum, double exact, double count) {
            EXPECT_NEAR(sum, exact, count * std::ldexp(1.0, -exponent) + 1e-15 * exact) << exact;
        };
        within(sum_in_order(large_ones, exponent), 2000.0 * largest, 2000.0);
        within(sum_in_order(small_ones, exponent), 2000.0 * small, 2000.0);
        EXPECT_LT(2000.0 * std::ldexp(1.0, -exponent), 1e-9 * 2000.0 * small);
        within(sum_in_order(both, exponent), 2000.0 * largest + 2000.0 * small, 4000.0);
    }
}

TEST(FixedPointTally, AnyOrderAndAnyThreadsGiveTheSameBits) {
    // Powers over 12 orders of magnitude, as weights after many bounces are.
    std::mt19937_64 rng(7);
    std::uniform_real_distribution<double> exponent_of(-12.0, 0.5);
    const double unit = 0.01;
    const int exponent = fixed_point_tally_exponent(unit, 40000, 1);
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
                bool past = false;
                add_fixed_point_words(&shared.low, &shared.high, fixed_point_words(values[i], exponent, past),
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
