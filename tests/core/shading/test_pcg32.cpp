#include "core/shading/pcg32.h"

#include <gtest/gtest.h>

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

}  // namespace
