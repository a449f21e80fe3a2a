#include "core/shading/pcg32.h"
#include "core/device/float_bits.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <thread>
#include <vector>

namespace {

using orvik::Pcg32;

TEST(Pcg32, ReferenceSequenceOfTheSeed42And54) {
    // The reference output of the PCG32 demo program (pcg32-demo, seed 42, 54).
    Pcg32 rng;
    rng.seed(42u, 54u);
    const uint32_t expected[] = {0xa15c02b7, 0x7b47f409, 0xba1d3330, 0x83d2f293, 0xbfa4784b, 0xcbed606e};
    for (const uint32_t e : expected) {
        EXPECT_EQ(rng.next_u32(), e);
    }
}

TEST(Pcg32, SeedZeroGivesIncrementOne) {
    Pcg32 rng;
    rng.seed(0, 0);
    EXPECT_EQ(rng.inc, 1u);
}

TEST(Pcg32, SameSequenceNumberDifferentStartIsTheSameSequenceShifted) {
    // seed(a, q) leaves state S = (inc + a) M + inc; seed(S - inc, q) then
    // starts where the first stream is after one step.
    Pcg32 a;
    a.seed(12345u, 77u);
    Pcg32 b;
    b.seed(a.state - a.inc, 77u);
    a.next_u32();
    for (int i = 0; i < 16; ++i) {
        EXPECT_EQ(a.next_u32(), b.next_u32()) << i;
    }
}

TEST(Pcg32, JumpConstantsAreThreeStepsOfTheGenerator) {
    const uint64_t m = Pcg32::kMultiplier;
    EXPECT_EQ(m * m * m, Pcg32::kMultiplier3);
    EXPECT_EQ(m * m + m + 1u, Pcg32::kIncrement3);
}

TEST(Pcg32, Next3EqualsThreeSingleDrawsAndLeavesTheSameState) {
    for (const uint64_t seq : {0ull, 1ull, 54ull, 0xFFFFFFFFFFFFull}) {
        Pcg32 jump;
        jump.seed(42u + seq, seq);
        Pcg32 single = jump;
        for (int round = 0; round < 4; ++round) {
            const auto u = jump.next3();
            EXPECT_EQ(u.first, single.next_float());
            EXPECT_EQ(u.second, single.next_float());
            EXPECT_EQ(u.third, single.next_float());
            EXPECT_EQ(jump.state, single.state);
        }
    }
}

TEST(Pcg32, FloatConversionReachesOneForTheLargestOutputs) {
    const struct {
        uint32_t u;
        float expected;
    } cases[] = {
        {0u, 0.0f},
        {0x80000000u, 0.5f},
        // Below 2^24 every u32 is exact in f32.
        {1u, 2.3283064365386963e-10f},
        // The 128 largest outputs round up to 2^32.
        {0xFFFFFF80u, 1.0f},
        {0xFFFFFFFFu, 1.0f},
        {0xFFFFFF7Fu, 0.99999994f},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Pcg32::to_float(c.u), c.expected) << std::hex << c.u;
    }
}

TEST(Pcg32, KernelSeedingSchemes) {
    const Pcg32 pixel = orvik::pixel_stream(17, 3);
    Pcg32 expected;
    expected.seed(17 + 3 * 1000003ull, 3 * 7919ull + 1);
    EXPECT_EQ(pixel.state, expected.state);
    EXPECT_EQ(pixel.inc, 3u * 15838u + 3u);

    const Pcg32 photon = orvik::photon_stream(5);
    expected.seed(5 + 1000003ull, 5 * 7919ull + 1);
    EXPECT_EQ(photon.state, expected.state);
    EXPECT_EQ(photon.inc, 5u * 15838u + 3u);
}

TEST(Pcg32, StreamsDoNotDependOnTheThreadThatDrawsThem) {
    // Every pixel's first 8 draws, computed on one thread and on 4 threads
    // that take interleaved pixels.
    const int pixels = 4096;
    auto draw = [](int p) {
        Pcg32 rng = orvik::pixel_stream(static_cast<uint64_t>(p), 2);
        uint64_t acc = 0;
        for (int i = 0; i < 8; ++i) {
            acc = acc * 31 + rng.next_u32();
        }
        return acc;
    };
    std::vector<uint64_t> serial(pixels);
    for (int p = 0; p < pixels; ++p) {
        serial[p] = draw(p);
    }
    std::vector<uint64_t> parallel(pixels);
    std::vector<std::thread> workers;
    for (int t = 0; t < 4; ++t) {
        workers.emplace_back([&, t] {
            for (int p = t; p < pixels; p += 4) {
                parallel[p] = draw(p);
            }
        });
    }
    for (auto& w : workers) {
        w.join();
    }
    EXPECT_EQ(serial, parallel);
}

// The correlation of first(i)'s and second(i)'s first uniforms over n keys
// as a z-score, r sqrt(n): about N(0, 1) for independent streams.
template <class First, class Second>
double first_draw_z(First first, Second second, int n) {
    double sa = 0, sb = 0, saa = 0, sbb = 0, sab = 0;
    for (int i = 0; i < n; ++i) {
        const double a = first(static_cast<uint32_t>(i)).next_float();
        const double b = second(static_cast<uint32_t>(i)).next_float();
        sa += a;
        sb += b;
        saa += a * a;
        sbb += b * b;
        sab += a * b;
    }
    const double cov = sab / n - (sa / n) * (sb / n);
    const double r = cov / std::sqrt((saa / n - (sa / n) * (sa / n)) * (sbb / n - (sb / n) * (sb / n)));
    return r * std::sqrt(static_cast<double>(n));
}

constexpr int kKeys = 50000;
constexpr uint64_t kWord = 0x4C494441u;

// Keys (time, i, word) against keys one time or one index apart: a survey's
// calls half-second steps apart, a time a few ulps apart, time 0 against a
// tenth of a microsecond, and the next pulse of the same call.
struct KeyPair {
    double t0;
    double t1;
    uint32_t index_shift;
};

class KeyedStreamPairs : public ::testing::TestWithParam<KeyPair> {};

TEST_P(KeyedStreamPairs, FirstDrawsOfDistinctKeysAreUncorrelated) {
    const KeyPair p = GetParam();
    const uint64_t a = orvik::double_bits(p.t0);
    const uint64_t b = orvik::double_bits(p.t1);
    const double z = first_draw_z([&](uint32_t i) { return orvik::keyed_stream(a, i, kWord); },
                                  [&](uint32_t i) { return orvik::keyed_stream(b, i + p.index_shift, kWord); }, kKeys);
    EXPECT_LT(std::fabs(z), 4.0) << p.t0 << " vs " << p.t1 << " + " << p.index_shift;
}

INSTANTIATE_TEST_SUITE_P(Keys, KeyedStreamPairs,
                         ::testing::Values(KeyPair{1000.0, 1001.5, 0}, KeyPair{1000.0, 1003.0, 0},
                                           KeyPair{1000.0, 1000.5, 0}, KeyPair{1000.0, 1002.0, 0},
                                           KeyPair{1000.0, std::nextafter(std::nextafter(1000.0, 2e3), 2e3), 0},
                                           KeyPair{0.0, 1e-7, 0}, KeyPair{1000.0, 1000.0, 1},
                                           KeyPair{1000.0, 1001.5, 1}));

TEST(KeyedStream, TheSampleStreamOfTheTimeAsSequenceIsWhatItMends) {
    // The same pulses keyed as sample_stream(pulse, 0, word ^ time): streams
    // that share a state and differ in the sequence start correlated.
    const uint64_t a = kWord ^ orvik::double_bits(1000.0);
    const uint64_t b = kWord ^ orvik::double_bits(1001.5);
    const double z = first_draw_z([&](uint32_t i) { return orvik::sample_stream(i, 0, a); },
                                  [&](uint32_t i) { return orvik::sample_stream(i, 0, b); }, kKeys);
    EXPECT_GT(z, 4.0);
}

TEST(KeyedStream, AKeyGivesOneStream) {
    const Pcg32 first = orvik::keyed_stream(orvik::double_bits(1000.0), 7, kWord);
    const Pcg32 again = orvik::keyed_stream(orvik::double_bits(1000.0), 7, kWord);
    EXPECT_EQ(first.state, again.state);
    EXPECT_EQ(first.inc, again.inc);
    EXPECT_EQ(orvik::splitmix64_mix(0x9E3779B97F4A7C15ULL), 0xE220A8397B1DCDAFULL);
}

}  // namespace
