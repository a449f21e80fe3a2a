/*
 * Pins down how 64-bit identifiers are drawn from an atomic counter and how a domain revision
 * advances. The counter holds the next id to hand out; 0 and all ones are never handed out, and
 * reaching the top ends allocation for good instead of wrapping to ids already in use. The cases
 * run from a single caller at the top, through eight threads racing over the last ids, to the
 * shared domain counter and the revision rule.
 */
#include "tests/support/expect_error.h"
#include "turbid/identifiers.h"
#include "tests/support/test_values.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <limits>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

using namespace orvik::turbid;
using orvik::test::expect_error;

using orvik::test::kAllOnes;

// The start value is the last valid id, so one draw succeeds and leaves the counter on all ones.
TEST(TurbidIdentifiers, NeverZeroNorAllOnesAndExhaustedForGood) {
    std::atomic<std::uint64_t> counter{kAllOnes - 1};
    EXPECT_EQ(allocate_turbid_identifier(counter), kAllOnes - 1);
    // The second attempt shows that a refused draw does not advance the counter: an increment past
    // all ones would wrap to 0 and open the space again.
    for (int attempt = 0; attempt < 2; ++attempt) {
        expect_error<std::overflow_error>([&] { allocate_turbid_identifier(counter); },
                                          "TurbidDomain identifier space is permanently exhausted");
    }
    EXPECT_EQ(counter.load(), kAllOnes);

    // A counter at 0 is refused with the same error and left as it was, rather than being moved on
    // to 1.
    std::atomic<std::uint64_t> zero{0};
    expect_error<std::overflow_error>([&] { allocate_turbid_identifier(zero); },
                                      "TurbidDomain identifier space is permanently exhausted");
    EXPECT_EQ(zero.load(), 0u);
}

TEST(TurbidIdentifiers, ProbeReportsTheTopOfTheSpace) {
    const TurbidIdExhaustionProbe p = probe_turbid_domain_id_exhaustion();
    // This is 2^64 - 2, one below all ones.
    EXPECT_EQ(p.last_id, 18446744073709551614ull);
    EXPECT_TRUE(p.first_exhausted);
    EXPECT_TRUE(p.second_exhausted);
    EXPECT_FALSE(p.reused);
}

TEST(TurbidIdentifiers, ThreadsDrawUniqueIdsAndTheLastOneEndsTheSpace) {
    constexpr int kThreads = 8;
    // 8 * 5000 gives 40000 draws for the 39900 ids from start to all ones - 1, so exactly 100
    // draws must be refused.
    constexpr int kPerThread = 5000;
    // Start just below the top so that the threads also race over exhaustion.
    const std::uint64_t start = kAllOnes - kThreads * kPerThread + 100;
    std::atomic<std::uint64_t> counter{start};
    std::vector<std::vector<std::uint64_t>> drawn(kThreads);
    // Threads write only to their own element here and in drawn, so the counter is the only
    // contended state.
    std::vector<int> refused(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kPerThread; ++i) {
                try {
                    drawn[t].push_back(allocate_turbid_identifier(counter));
                } catch (const std::overflow_error&) {
                    // Caught inside the loop so that the thread goes on drawing; an exception
                    // leaving a thread function would end the process.
                    ++refused[t];
                }
            }
        });
    }
    for (std::thread& t : threads) t.join();
    std::set<std::uint64_t> all;
    for (const auto& ids : drawn) all.insert(ids.begin(), ids.end());
    std::size_t total = 0;
    for (const auto& ids : drawn) total += ids.size();
    EXPECT_EQ(all.size(), total);  // no id handed out twice
    // Together with uniqueness and the two end values below, this count rules out gaps.
    EXPECT_EQ(total, kAllOnes - start);  // every id from start to the last valid one
    EXPECT_EQ(*all.begin(), start);
    EXPECT_EQ(*all.rbegin(), kAllOnes - 1);
    int refusals = 0;
    for (int r : refused) refusals += r;
    EXPECT_EQ(refusals, kThreads * kPerThread - static_cast<int>(total));
}

TEST(TurbidIdentifiers, DomainIdsStartAtOneAndAdvance) {
    const std::uint64_t first = allocate_turbid_domain_id();
    // Only a lower bound, since earlier calls in the same process may already have drawn ids.
    EXPECT_GE(first, 1u);
    EXPECT_EQ(allocate_turbid_domain_id(), first + 1);
}

// The result is the larger of current + 1 and the request: (5, 3) gives 6 and (5, 9) gives 9.
// Unlike an id, a revision may be all ones.
TEST(TurbidDomainRevision, LargerOfNextAndRequestedWithoutWrap) {
    EXPECT_EQ(next_turbid_domain_revision(5, 3), 6u);
    EXPECT_EQ(next_turbid_domain_revision(5, 9), 9u);
    EXPECT_EQ(next_turbid_domain_revision(kAllOnes - 1, 0), kAllOnes);
    // At all ones there is no next revision, so even a request for all ones itself fails.
    for (std::uint64_t requested : {std::uint64_t{0}, kAllOnes}) {
        expect_error<std::overflow_error>([&] { next_turbid_domain_revision(kAllOnes, requested); },
                                          "TurbidDomain revision overflow");
    }
}

}  // namespace
