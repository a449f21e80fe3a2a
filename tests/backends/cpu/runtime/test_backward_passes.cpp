/*
 * Runs the backward pass scheduler on small images, with lambdas standing in for the pixel kernel
 * and the progress callback. The pixel lambdas record what ran, and the checks read those records
 * once the run has returned or thrown. A normal run must cover each sample once, in pass order. A
 * failure takes one of three routes: a status word returned by a pixel, an exception thrown by a
 * pixel, or an exception thrown by the progress callback. The remaining tests cover the choice of
 * worker count and the depth override read from the environment, which is state shared by the
 * whole process.
 */
#include "backends/cpu/runtime/backward_passes.h"
#include "backends/cpu/runtime/depth_override.h"
#include "core/transport_failure.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using orvik::embree::BackwardPassPlan;
using orvik::embree::run_backward_passes;

struct ProgressCall {
    int64_t done;
    int64_t total;
    float elapsed_ms;
    std::thread::id thread;
};

// A 5 x 7 image on 3 workers: rows are not a multiple of the worker count.
constexpr BackwardPassPlan kPlan{5, 7, 4, 3};

// Pixel calls arrive on several workers, so the lambda only sets atomic flags or writes slots of
// its own sample, and the gtest checks wait until the run is over. `calls` has no lock: that holds
// only because progress is reported on the calling thread, which the thread id check below
// confirms.
void expect_every_pixel_once_per_pass_in_pass_order(const BackwardPassPlan& plan) {
    std::vector<int> visits(plan.width * plan.height * plan.spp, 0);
    std::vector<int> last_pass(plan.width * plan.height, -1);
    std::vector<std::atomic<unsigned>> row_worker(plan.height * plan.spp);
    std::atomic<bool> row_split{false}, out_of_order{false};
    std::vector<ProgressCall> calls;
    const auto start = std::chrono::steady_clock::now();
    const uint32_t flags = run_backward_passes(
        plan,
        [&](int64_t done, int64_t total, float ms) { calls.push_back({done, total, ms, std::this_thread::get_id()}); },
        start,
        [&](unsigned worker, int32_t x, int32_t y, int32_t pass) {
            // For the 5 x 7 plan, x = 2, y = 3 gives p = 17, and in pass 1 its visit slot is 1 *
            // 35 + 17 = 52 of 140.
            const int p = y * plan.width + x;
            // A pixel's passes run one after the other: no race.
            ++visits[pass * plan.width * plan.height + p];
            // A row of a pass runs whole on the worker that claimed it.
            auto& claimed_by = row_worker[pass * plan.height + y];
            // The first pixel of the row records the owner, so this check relies on a row being
            // walked from x = 0 upwards.
            if (x == 0) claimed_by = worker;
            if (claimed_by != worker) row_split = true;
            // Starting from -1 lets pass 0 through; running pass 2 straight after pass 0 would
            // find 0 instead of 1 and set the flag.
            if (last_pass[p] != pass - 1) out_of_order = true;
            last_pass[p] = pass;
            return 0u;
        });
    EXPECT_EQ(flags, 0u);
    for (int v : visits) EXPECT_EQ(v, 1);
    EXPECT_FALSE(row_split);
    EXPECT_FALSE(out_of_order);
    // This has to be an ASSERT, because the loop below indexes `calls` up to spp.
    ASSERT_EQ(calls.size(), static_cast<size_t>(plan.spp));
    for (int i = 0; i < plan.spp; ++i) {
        EXPECT_EQ(calls[i].done, i + 1);
        EXPECT_EQ(calls[i].total, plan.spp);
        EXPECT_EQ(calls[i].thread, std::this_thread::get_id());
        EXPECT_GE(calls[i].elapsed_ms, 0.0f);
        if (i > 0) {
            EXPECT_GE(calls[i].elapsed_ms, calls[i - 1].elapsed_ms);
        }
    }
}

TEST(BackwardPasses, EveryPixelOncePerPassInPassOrderWhoeverClaimsItsRow) {
    // Claims of one row, and of several rows with a shorter last claim.
    for (const BackwardPassPlan plan : {kPlan, BackwardPassPlan{5, 50, 3, 3}}) {
        SCOPED_TRACE(plan.height);
        expect_every_pixel_once_per_pass_in_pass_order(plan);
    }
}

TEST(BackwardPasses, TransportFailureSkipsLaterPixelsButCompletesPasses) {
    std::atomic<int> traced{0};
    int reports = 0;
    const uint32_t flags = run_backward_passes(
        kPlan, [&](int64_t, int64_t, float) { ++reports; }, std::chrono::steady_clock::now(),
        [&](unsigned, int32_t x, int32_t y, int32_t pass) {
            ++traced;
            // One sample in the second of four passes reports status 2; the others report 0.
            return pass == 1 && x == 2 && y == 3 ? 2u : 0u;
        });
    EXPECT_EQ(flags, 2u);
    // A status failure still yields all four reports, although fewer than the 140 samples are
    // traced.
    EXPECT_EQ(reports, kPlan.spp);
    EXPECT_LT(traced.load(), kPlan.width * kPlan.height * kPlan.spp);
}

TEST(BackwardPasses, AnInvalidTableIndexIsRaisedOnceTheWorkersHaveJoined) {
    std::atomic<int> traced{0};
    int reports = 0;
    try {
        run_backward_passes(
            kPlan, [&](int64_t, int64_t, float) { ++reports; }, std::chrono::steady_clock::now(),
            [&](unsigned, int32_t x, int32_t y, int32_t pass) {
                ++traced;
                // `|` binds tighter than `?:`, so this pixel returns the index bit together with
                // 4. The index bit decides the outcome: an exception instead of a returned status.
                return pass == 0 && x == 1 && y == 1 ? orvik::kTransportInvalidIndex | 4u : 0u;
            });
        // Reached only if the run returns normally; without it the test would pass with no
        // exception at all.
        ADD_FAILURE() << "no error";
    } catch (const std::out_of_range& e) {
        EXPECT_STREQ(e.what(), "invalid vector subscript");
    }
    EXPECT_EQ(reports, kPlan.spp);
    EXPECT_LT(traced.load(), kPlan.width * kPlan.height * kPlan.spp);
}

TEST(BackwardPasses, OtherPixelErrorsReachTheCallerAfterTheWorkersStop) {
    std::atomic<int> traced{0};
    int reports = 0;
    try {
        run_backward_passes(
            kPlan, [&](int64_t, int64_t, float) { ++reports; }, std::chrono::steady_clock::now(),
            [&](unsigned, int32_t x, int32_t y, int32_t pass) {
                ++traced;
                if (pass == 0 && x == 0 && y == 4) throw std::runtime_error("bad pixel");
                return 0u;
            });
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "bad pixel");
    }
    // The failing worker stops at once; the others stop within their current
    // pixel, so far fewer than all samples ran and no pass completed for it.
    EXPECT_LT(traced.load(), kPlan.width * kPlan.height * kPlan.spp);
    // The throw happens in pass 0, so not even the first pass gets reported, unlike a status
    // failure.
    EXPECT_EQ(reports, 0);
}

TEST(BackwardPasses, ProgressErrorStopsTheRun) {
    std::atomic<int> traced{0};
    const BackwardPassPlan plan{4, 4, 50, 2};
    int reports = 0;
    EXPECT_THROW(run_backward_passes(
                     plan,
                     [&](int64_t, int64_t, float) {
                         ++reports;
                         throw std::logic_error("cancelled");
                     },
                     std::chrono::steady_clock::now(),
                     [&](unsigned, int32_t, int32_t, int32_t) {
                         ++traced;
                         return 0u;
                     }),
                 std::logic_error);
    // The callback throws on its first call, so none of the other 49 passes may report.
    EXPECT_EQ(reports, 1);
}

TEST(BackwardPasses, NoProgressNoCalls) {
    std::atomic<int> traced{0};
    // An empty callback must be accepted, and all 140 samples still run.
    EXPECT_EQ(run_backward_passes(kPlan, {}, std::chrono::steady_clock::now(),
                                  [&](unsigned, int32_t, int32_t, int32_t) {
                                      ++traced;
                                      return 0u;
                                  }),
              0u);
    EXPECT_EQ(traced.load(), kPlan.width * kPlan.height * kPlan.spp);
}

TEST(BackwardPasses, WorkerCount) {
    EXPECT_EQ(orvik::embree::backward_worker_count(4, 100), 4u);
    EXPECT_EQ(orvik::embree::backward_worker_count(7, 3), 3u);  // never more workers than rows
    // Zero or a negative request leaves the count to the machine, so only the lower bound can be
    // tested.
    EXPECT_GE(orvik::embree::backward_worker_count(0, 1000), 1u);
    EXPECT_GE(orvik::embree::backward_worker_count(-2, 1000), 1u);
    // Even with no rows the count stays at one.
    EXPECT_EQ(orvik::embree::backward_worker_count(0, 0), 1u);
}

TEST(DepthOverride, OnlyPositiveLeadingIntegersReplaceTheDepth) {
    struct Case {
        const char* value;  // nullptr: unset
        int32_t expected;
        const char* echo;
    };
    const Case cases[] = {
        {nullptr, 16, ""},
        {"0", 16, ""},
        {"-3", 16, ""},
        {"abc", 16, ""},
        {"", 16, ""},
        {"99999999999", 16, ""},  // does not fit a 32-bit int
        {"7", 7, "[CPU bwd] ORVIK_MAX_DEPTH=7\n"},
        {"3abc", 3, "[CPU bwd] ORVIK_MAX_DEPTH=3\n"},
    };
    for (const Case& c : cases) {
        if (c.value) {
            // The last argument makes setenv overwrite the value left by the previous case.
            setenv("ORVIK_MAX_DEPTH", c.value, 1);
        } else {
            unsetenv("ORVIK_MAX_DEPTH");
        }
        // Capture brackets just the override call, so the echo is compared exactly, and a rejected
        // value must print nothing.
        testing::internal::CaptureStdout();
        const int32_t depth = orvik::embree::apply_max_depth_override(16, "[CPU bwd] ORVIK_MAX_DEPTH=%d\n");
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.echo) << (c.value ? c.value : "unset");
        EXPECT_EQ(depth, c.expected) << (c.value ? c.value : "unset");
    }
    // Clears the last case's "3abc", which would otherwise stay visible to later tests in this
    // process.
    unsetenv("ORVIK_MAX_DEPTH");
}

}  // namespace
