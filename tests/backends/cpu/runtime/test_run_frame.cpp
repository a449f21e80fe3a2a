#include "backends/cpu/runtime/photon_chunks.h"
#include "backends/cpu/runtime/run_frame.h"
#include "tests/support/thread_count_runs.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <tuple>
#include <vector>

namespace {

using orvik::embree::ItemDeal;
using orvik::embree::OnFailure;
using orvik::embree::run_frame;
using orvik::embree::RunPlan;

RunPlan plan_of(int64_t items, int64_t stages, int64_t stage_items, unsigned workers, ItemDeal deal, int64_t block,
                bool barrier) {
    RunPlan plan;
    plan.items = items;
    plan.stages = stages;
    plan.stage_items = stage_items;
    plan.workers = workers;
    plan.deal = deal;
    plan.block = block;
    plan.stage_barrier = barrier;
    return plan;
}

TEST(RunFrame, EveryItemOnceOnItsOwnerAndStagesReportedInOrderOnTheCaller) {
    // A short last stage, blocks that do not divide a stage, more workers
    // than blocks, claimed stages (single items, blocks that do not divide
    // the stage, and barriered stages whose claims start afresh), and empty
    // stages that still report. Items claimed in stage order run after the
    // same item of the stage before.
    const RunPlan plans[] = {
        plan_of(23, 3, 10, 3, ItemDeal::round_robin, 1, true),
        plan_of(35, 5, 7, 2, ItemDeal::round_robin, 3, false),
        plan_of(8, 2, 4, 6, ItemDeal::round_robin, 4, false),
        plan_of(100, 1, 100, 4, ItemDeal::claimed, 1, false),
        plan_of(100, 1, 100, 4, ItemDeal::claimed, 16, false),
        plan_of(0, 3, 0, 2, ItemDeal::round_robin, 1, false),
        plan_of(50, 3, 19, 3, ItemDeal::claimed, 4, true),
        // Claimed in stage order: blocks that do not divide a stage, a short
        // last stage, more workers than blocks, no items.
        plan_of(35, 5, 7, 3, ItemDeal::claimed_in_stage_order, 3, false),
        plan_of(27, 3, 10, 3, ItemDeal::claimed_in_stage_order, 4, false),
        plan_of(12, 4, 3, 5, ItemDeal::claimed_in_stage_order, 1, false),
        plan_of(0, 3, 0, 2, ItemDeal::claimed_in_stage_order, 1, false),
    };
    for (const RunPlan& plan : plans) {
        std::vector<std::atomic<int>> runs(static_cast<size_t>(plan.items));
        std::vector<std::atomic<unsigned>> owner(static_cast<size_t>(plan.items));
        std::atomic<bool> wrong_owner{false};
        std::atomic<bool> out_of_stage_order{false};
        // The stages each position of a stage has run in, in stage order.
        std::vector<std::atomic<int64_t>> position_stages(static_cast<size_t>(plan.stage_items));
        std::vector<int64_t> reported;
        bool on_caller = true;
        const auto caller = std::this_thread::get_id();
        const uint32_t status = run_frame(
            plan,
            [&](unsigned worker, int64_t i) {
                runs[static_cast<size_t>(i)].fetch_add(1);
                owner[static_cast<size_t>(i)] = worker;
                const int64_t in_stage = plan.stage_items > 0 ? i % plan.stage_items : i;
                if (plan.deal == ItemDeal::round_robin && (in_stage / plan.block) % plan.workers != worker) {
                    wrong_owner = true;
                }
                if (plan.deal == ItemDeal::claimed_in_stage_order) {
                    const int64_t stage = i / plan.stage_items;
                    auto& ran = position_stages[static_cast<size_t>(in_stage)];
                    if (ran.load() != stage) out_of_stage_order = true;
                    ran.store(stage + 1);
                }
                return 0u;
            },
            [&](int64_t stage, int64_t done) {
                on_caller = on_caller && std::this_thread::get_id() == caller;
                // Every item of the stages so far has run.
                for (int64_t i = 0; i < done; ++i) EXPECT_EQ(runs[static_cast<size_t>(i)].load(), 1) << i;
                // and with the barrier none of a later stage.
                for (int64_t i = done; plan.stage_barrier && i < plan.items; ++i) {
                    EXPECT_EQ(runs[static_cast<size_t>(i)].load(), 0) << i;
                }
                reported.push_back(stage);
                EXPECT_EQ(done, std::min(plan.items, (stage + 1) * plan.stage_items));
            });
        EXPECT_EQ(status, 0u);
        for (const auto& r : runs) EXPECT_EQ(r.load(), 1);
        EXPECT_FALSE(wrong_owner.load());
        EXPECT_FALSE(out_of_stage_order.load());
        // A claimed block runs whole on the worker that claimed it.
        for (int64_t i = 0; plan.deal != ItemDeal::round_robin && i < plan.items; ++i) {
            const int64_t first = i - (i % plan.stage_items) % plan.block;
            EXPECT_EQ(owner[static_cast<size_t>(i)].load(), owner[static_cast<size_t>(first)].load()) << i;
        }
        EXPECT_TRUE(on_caller);
        ASSERT_EQ(reported.size(), static_cast<size_t>(plan.stages));
        for (int64_t k = 0; k < plan.stages; ++k) EXPECT_EQ(reported[static_cast<size_t>(k)], k);
    }
}

TEST(RunFrame, FailurePoliciesAndTheStatusWord) {
    struct Case {
        OnFailure on_failure;
        bool every_stage_reported;
    };
    for (const Case& c : {Case{OnFailure::skip_rest, true}, Case{OnFailure::stop, false}}) {
        RunPlan plan = plan_of(4000, 4, 1000, 3, ItemDeal::round_robin, 1, true);
        plan.on_failure = c.on_failure;
        std::atomic<int> ran{0};
        int reports = 0;
        const uint32_t status = run_frame(
            plan,
            [&](unsigned, int64_t i) {
                ran.fetch_add(1);
                return i == 1500 ? 4u : 0u;
            },
            [&](int64_t, int64_t) { ++reports; });
        EXPECT_EQ(status, 4u);
        EXPECT_LT(ran.load(), 4000);
        EXPECT_EQ(reports, c.every_stage_reported ? 4 : 1);
    }
}

TEST(RunFrame, ABarrierKeepsLaterStagesFromStartingBeforeTheReport) {
    // The report of stage 1 throws: with the barrier no item of stage 2 runs.
    std::atomic<int64_t> highest{-1};
    const RunPlan plan = plan_of(300, 3, 100, 4, ItemDeal::round_robin, 1, true);
    EXPECT_THROW(run_frame(
                     plan,
                     [&](unsigned, int64_t i) {
                         int64_t seen = highest.load();
                         while (i > seen && !highest.compare_exchange_weak(seen, i)) {
                         }
                         return 0u;
                     },
                     [&](int64_t stage, int64_t) {
                         if (stage == 1) throw std::runtime_error("cancelled");
                     }),
                 std::runtime_error);
    EXPECT_EQ(highest.load(), 199);
}

TEST(RunFrame, AHugeStageCountCostsNothingUntilItsStagesRun) {
    // Billions of stages of 16 items, cancelled at the first report: the
    // frame's bookkeeping does not grow with the stage count.
    const int64_t stages = 2147483647;
    const RunPlan plan = plan_of(stages * 16, stages, 16, 4, ItemDeal::round_robin, 4, true);
    std::atomic<int64_t> ran{0};
    EXPECT_THROW(run_frame(
                     plan, [&](unsigned, int64_t) { return ran.fetch_add(1), 0u; },
                     [](int64_t, int64_t) { throw std::runtime_error("cancelled"); }),
                 std::runtime_error);
    EXPECT_EQ(ran.load(), 16);
}

TEST(RunFrame, ClaimedFloatBlocksFillALineButLeaveEveryWorkerEightBlocks) {
    struct Case {
        int64_t items;
        unsigned workers;
        int64_t block;
    };
    const Case cases[] = {
        {0, 4, 1},       {-5, 4, 1}, {31, 4, 1},  // too few items for more than one per block
        {1000, 8, 15},                      // 1000 / (8 workers x 8 blocks)
        {100000, 8, 16},                    // capped at a cache line of floats
        {200, 0, 16},                       // no workers counts as one
    };
    for (const Case& c : cases) {
        EXPECT_EQ(orvik::embree::claimed_float_block(c.items, c.workers), c.block) << c.items << " " << c.workers;
    }
}

TEST(RunFrame, ClaimedItemsRunInOneStageAndWorkerCounts) {
    EXPECT_THROW(run_frame(plan_of(10, 2, 5, 2, ItemDeal::claimed, 1, false), [](unsigned, int64_t) { return 0u; }),
                 std::logic_error);
    EXPECT_THROW(run_frame(plan_of(10, 2, 5, 2, ItemDeal::claimed_in_stage_order, 1, true),
                           [](unsigned, int64_t) { return 0u; }),
                 std::logic_error);
    EXPECT_EQ(orvik::embree::run_worker_count(4, 100), 4u);
    EXPECT_EQ(orvik::embree::run_worker_count(7, 3), 3u);
    EXPECT_EQ(orvik::embree::run_worker_count(3, 0), 1u);
    EXPECT_GE(orvik::embree::run_worker_count(0, 1000), 1u);
    // 0 takes the default team, as the parallel loops do.
    const orvik::test::DefaultThreadCount threads(3);
    EXPECT_EQ(orvik::embree::run_worker_count(0, 1000), 3u);
    EXPECT_EQ(orvik::embree::run_worker_count(-1, 2), 2u);
    EXPECT_EQ(orvik::embree::photon_team(0, 1000, 1, 1).workers, 3u);
}

}  // namespace

namespace {

std::atomic<int> polls_until_interrupt{0};

struct Interrupted : std::runtime_error {
    Interrupted() : std::runtime_error("interrupted") {}
};

void interrupting_poll() {
    if (polls_until_interrupt.fetch_sub(1) <= 0) throw Interrupted();
}

}  // namespace

TEST(RunFrame, AnInterruptEndsEvenOneLongItemPromptlyWithOrWithoutReports) {
    // One item per worker that would run for an hour unless it asks whether
    // the run is ending; the poll raises at its third call. Every item
    // leaving early shows the stop reached it, on a machine of any speed.
    // Items that ask back to back for a while before they slow down make the
    // single worker read its clock seldom, then often again.
    orvik::set_interrupt_poll(&interrupting_poll);
    for (const auto& [workers, report, fast_for] :
         {std::tuple{1u, false, 0}, {1u, true, 0}, {3u, false, 0}, {3u, true, 0}, {1u, false, 50}, {3u, true, 50}}) {
        {
            polls_until_interrupt = 2;
            std::atomic<int64_t> items_left_early{0};
            const auto start = std::chrono::steady_clock::now();
            const auto item = [&](unsigned, int64_t) {
                while (std::chrono::steady_clock::now() - start < std::chrono::hours(1)) {
                    if (orvik::embree::run_stop_requested()) {
                        ++items_left_early;
                        return uint32_t{0};
                    }
                    if (std::chrono::steady_clock::now() - start >= std::chrono::milliseconds(fast_for)) {
                        std::this_thread::sleep_for(std::chrono::milliseconds(1));
                    }
                }
                return uint32_t{0};
            };
            const orvik::embree::StageDone done = report ? [](int64_t, int64_t) {} : orvik::embree::StageDone{};
            EXPECT_THROW(run_frame(plan_of(workers, 1, workers, workers, ItemDeal::round_robin, 1, false), item, done),
                         Interrupted);
            EXPECT_EQ(items_left_early.load(), int64_t{workers});
        }
    }
    orvik::set_interrupt_poll(nullptr);
    EXPECT_FALSE(orvik::embree::run_stop_requested());
}
