#include "core/device/turbid_field_sort.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <vector>

#include "core/shading/pcg32.h"

namespace {

using orvik::TurbidFieldSortPair;

// The steps, run on the host as the kernels run them, give every length
// the stable order by key in log-squared steps, never touching a position
// past n: samples of equal keys keep their order, on which the field sums
// depend.
TEST(TurbidFieldSort, StepsGiveTheStableOrderOfEveryLengthInLogSquaredSteps) {
    orvik::Pcg32 draw;
    draw.seed(79, 2);
    for (std::uint32_t n : {0u, 1u, 2u, 3u, 5u, 7u, 8u, 9u, 31u, 100u, 1000u, 4097u}) {
        for (std::uint32_t distinct : {1u, 4u, n + 3}) {  // all equal, a few keys, mostly distinct
            std::vector<std::uint32_t> keys(n);
            for (std::uint32_t& k : keys) k = draw.next_u32() % distinct;
            if (n > 2) keys[n / 2] = 0xFFFFFFFFu;  // a sample in no bin sorts last
            std::vector<std::uint32_t> order(n);
            std::iota(order.begin(), order.end(), 0u);
            std::vector<std::uint32_t> expected = order;
            std::stable_sort(expected.begin(), expected.end(),
                             [&](std::uint32_t a, std::uint32_t b) { return keys[a] < keys[b]; });
            const std::vector<std::uint32_t> original = keys;

            std::uint32_t log2 = 0;
            while ((1u << log2) < n) ++log2;
            std::size_t steps = 0;
            orvik::for_each_turbid_field_sort_step(n, [&](std::uint32_t step) {
                ++steps;
                for (std::uint32_t p = 0; p < orvik::turbid_field_sort_pairs(n); ++p) {
                    const TurbidFieldSortPair at = orvik::turbid_field_sort_pair(p, step);
                    ASSERT_LT(at.low, at.high);
                    orvik::turbid_field_sort_exchange(keys.data(), order.data(), n, at);
                }
            });
            EXPECT_EQ(steps, std::size_t{log2} * (log2 + 1) / 2) << n;
            EXPECT_EQ(order, expected) << n << " samples, " << distinct << " keys";
            for (std::uint32_t i = 0; i < n; ++i) ASSERT_EQ(keys[i], original[order[i]]) << n << " at " << i;
        }
    }
}

}  // namespace
