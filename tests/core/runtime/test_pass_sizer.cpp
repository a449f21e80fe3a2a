#include "core/runtime/pass_sizer.h"

#include "core/runtime/interrupt_seam.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <thread>
#include <utility>
#include <vector>

namespace {

using orvik::InterruptSeam;
using orvik::run_in_passes;

InterruptSeam test_seam;
InterruptSeam* find_test_seam() { return &test_seam; }
// A module's poll, as far as the seam sees it.
void count_look() { test_seam.count_poll(); }

// The passes of one loop, as (first, count).
std::vector<std::pair<std::int64_t, std::int64_t>> passes_of(std::int64_t total, std::int64_t cap,
                                                             std::int64_t first_pass = 1) {
    std::vector<std::pair<std::int64_t, std::int64_t>> passes;
    run_in_passes(
        total, cap, [&](std::int64_t first, std::int64_t count) { passes.emplace_back(first, count); }, first_pass);
    return passes;
}

// Every unit once, in order, each pass 1 .. cap and at most four times the
// one before.
void expect_cover(const std::vector<std::pair<std::int64_t, std::int64_t>>& passes, std::int64_t total,
                  std::int64_t cap) {
    std::int64_t next = 0;
    std::int64_t previous = 0;
    for (const auto& [first, count] : passes) {
        EXPECT_EQ(first, next);
        EXPECT_GE(count, 1);
        EXPECT_LE(count, std::max<std::int64_t>(cap, 1));
        if (previous > 0) {
            EXPECT_LE(count, 4 * previous);
        }
        next += count;
        previous = count;
    }
    EXPECT_EQ(next, std::max<std::int64_t>(total, 0));
}

TEST(PassSizer, CoversEveryUnitInBoundedPasses) {
    struct Case {
        std::int64_t total, cap;
    };
    // Empty and negative loops; a zero cap (one unit a pass); one pass of the
    // whole; caps that do and do not divide the total.
    for (const Case& c : {Case{0, 8}, Case{-3, 8}, Case{5, 0}, Case{1, 1000}, Case{100000, 64}, Case{99999, 1000000}}) {
        SCOPED_TRACE(testing::Message() << c.total << " units, cap " << c.cap);
        expect_cover(passes_of(c.total, c.cap), c.total, c.cap);
    }
    // A first pass the loop chose, within the cap and the total.
    EXPECT_EQ(passes_of(100, 1000, 40).front().second, 40);
    EXPECT_EQ(passes_of(30, 1000, 40).size(), 1u);
    EXPECT_EQ(passes_of(100, 20, 40).front().second, 20);
}

TEST(PassSizer, PassesOfQuickWorkGrowAndSlowWorkShrinks) {
    // Passes that do nothing grow past their first unit.
    const auto quick = passes_of(1 << 20, 1 << 20);
    EXPECT_GT(std::max_element(quick.begin(), quick.end(), [](auto a, auto b) { return a.second < b.second; })->second,
              1);
    // A pass that takes at least 0.4 s on any machine (four times the aim)
    // is followed by one of at most a quarter of its units.
    orvik::PassSizer sizer(1000);
    std::int64_t units = 0;
    while ((units = sizer.next_pass(1000)) < 8) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    EXPECT_LE(sizer.next_pass(1000), units / 4);
}

TEST(PassSizer, TheSeamForcesPassSizesAndCountsPassStarts) {
    orvik::set_interrupt_seam_finder(&find_test_seam);
    test_seam.reset();
    test_seam.forced_pass_units.store(3);
    auto passes = passes_of(10, 100);
    EXPECT_EQ(passes, (std::vector<std::pair<std::int64_t, std::int64_t>>{{0, 3}, {3, 3}, {6, 3}, {9, 1}}));
    EXPECT_EQ(test_seam.passes_started.load(), 4);
    EXPECT_EQ(test_seam.passes_after_interrupt.load(), 0);
    // The cap still bounds a forced pass; a forced size past the rest runs
    // the rest in one pass.
    test_seam.forced_pass_units.store(50);
    EXPECT_EQ(passes_of(100, 20).size(), 5u);
    EXPECT_EQ(passes_of(10, 20).size(), 1u);
    // Passes started once the armed look has fired are counted apart.
    test_seam.reset();
    test_seam.interrupt_at_poll.store(1);
    EXPECT_TRUE(test_seam.count_poll());
    EXPECT_FALSE(test_seam.count_poll());
    passes_of(1, 1);
    EXPECT_EQ(test_seam.passes_after_interrupt.load(), 1);
    test_seam.reset();
    orvik::set_interrupt_seam_finder(nullptr);
}

TEST(RunInChunks, CoversEveryUnitInOrderAndLooksBetweenChunksWithoutStartingPasses) {
    // A set-up loop: fixed chunks, a look between two of them (while a seam
    // is found, at each), and nothing a test would take for a pass.
    orvik::set_interrupt_seam_finder(&find_test_seam);
    orvik::set_interrupt_poll(&count_look);
    struct Case {
        std::int64_t total, chunk;
        std::vector<std::pair<std::int64_t, std::int64_t>> chunks;
    };
    for (const Case& c : {Case{0, 4, {}}, Case{-3, 4, {}}, Case{3, 0, {{0, 1}, {1, 1}, {2, 1}}},
                          Case{10, 4, {{0, 4}, {4, 4}, {8, 2}}}, Case{4, 100, {{0, 4}}}}) {
        SCOPED_TRACE(testing::Message() << c.total << " units, chunk " << c.chunk);
        test_seam.reset();
        std::vector<std::pair<std::int64_t, std::int64_t>> chunks;
        std::vector<std::int64_t> looks_before;
        orvik::run_in_chunks(c.total, c.chunk, [&](std::int64_t first, std::int64_t count) {
            chunks.emplace_back(first, count);
            looks_before.push_back(test_seam.polls.load());
        });
        EXPECT_EQ(chunks, c.chunks);
        for (std::size_t k = 0; k < looks_before.size(); ++k) {
            EXPECT_EQ(looks_before[k], static_cast<std::int64_t>(k));
        }
        EXPECT_EQ(test_seam.passes_started.load(), 0);
    }
    test_seam.reset();
    orvik::set_interrupt_poll(nullptr);
    orvik::set_interrupt_seam_finder(nullptr);
}

TEST(RunBatchesInPasses, PassesStayInsideTheirBatchAndEachBatchEndIsReportedOnce) {
    // Forced passes of 3 over batches of 4 (10 units): a pass ends at every
    // batch end, a look comes between two passes, each batch end (the short
    // last one too) is reported once, after its last pass.
    orvik::set_interrupt_seam_finder(&find_test_seam);
    orvik::set_interrupt_poll(&count_look);
    struct Case {
        std::int64_t total, batch, forced;
        std::vector<std::pair<std::int64_t, std::int64_t>> passes;
        std::vector<std::int64_t> ends;
    };
    for (const Case& c : {Case{10, 4, 3, {{0, 3}, {3, 1}, {4, 3}, {7, 1}, {8, 2}}, {4, 8, 10}},
                          Case{10, 4, 2, {{0, 2}, {2, 2}, {4, 2}, {6, 2}, {8, 2}}, {4, 8, 10}},
                          Case{5, 100, 2, {{0, 2}, {2, 2}, {4, 1}}, {5}}, Case{0, 4, 3, {}, {}},
                          Case{3, 0, 5, {{0, 1}, {1, 1}, {2, 1}}, {1, 2, 3}}}) {
        SCOPED_TRACE(testing::Message() << c.total << " units, batch " << c.batch << ", passes of " << c.forced);
        test_seam.reset();
        test_seam.forced_pass_units.store(c.forced);
        std::vector<std::pair<std::int64_t, std::int64_t>> passes;
        std::vector<std::int64_t> ends;
        std::vector<std::int64_t> looks_before;
        orvik::run_batches_in_passes(
            c.total, c.batch,
            [&](std::int64_t first, std::int64_t count) {
                passes.emplace_back(first, count);
                looks_before.push_back(test_seam.polls.load());
            },
            [&](std::int64_t end) {
                EXPECT_EQ(passes.back().first + passes.back().second, end);
                ends.push_back(end);
            });
        EXPECT_EQ(passes, c.passes);
        EXPECT_EQ(ends, c.ends);
        for (std::size_t k = 0; k < looks_before.size(); ++k) {
            EXPECT_EQ(looks_before[k], static_cast<std::int64_t>(k));
        }
        EXPECT_EQ(test_seam.passes_started.load(), static_cast<std::int64_t>(c.passes.size()));
    }
    // Sized by time (no forced size), the passes still cover every unit once
    // within their batches.
    test_seam.reset();
    orvik::set_interrupt_seam_finder(nullptr);
    std::int64_t next = 0;
    orvik::run_batches_in_passes(
        1 << 20, 1000,
        [&](std::int64_t first, std::int64_t count) {
            EXPECT_EQ(first, next);
            EXPECT_EQ(first / 1000, (first + count - 1) / 1000);
            next += count;
        },
        [](std::int64_t) {}, 62);
    EXPECT_EQ(next, 1 << 20);
    orvik::set_interrupt_poll(nullptr);
}

}  // namespace
