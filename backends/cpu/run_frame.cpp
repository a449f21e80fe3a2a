/*
 * Runs numbered items in consecutive stages on a team of workers and returns the OR of their
 * status words. Workers walk the stages in order, claiming items from a shared counter or taking
 * blocks dealt by worker number, and count themselves into each stage they finish. The calling
 * side waits on those counts to report stages in order and, with a barrier, to release the next
 * one. The mutex guards the counts and the release mark; the stop flag, failure bits and claim
 * counter are atomics.
 */
#include "backends/cpu/run_frame.h"

#include "backends/cpu/parallel_for.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <vector>

namespace orvik::embree {

unsigned run_worker_count(int32_t num_threads, int64_t max_useful) {
    const unsigned wanted = num_threads > 0 ? static_cast<unsigned>(num_threads) : available_hardware_threads();
    // Compared in 64 bits; a max_useful of 0 or less still gives one worker.
    return static_cast<unsigned>(std::max<int64_t>(1, std::min<int64_t>(wanted, max_useful)));
}

uint32_t run_frame(const RunPlan& plan, const RunItem& item, const StageDone& stage_done) {
    const unsigned n = std::max(1u, plan.workers);
    const int64_t items = std::max<int64_t>(plan.items, 0);
    const int64_t stages = std::max<int64_t>(plan.stages, 0);
    const int64_t stage_items = std::max<int64_t>(plan.stage_items, 0);
    const int64_t block = std::max<int64_t>(plan.block, 1);
    if (plan.deal == ItemDeal::claimed && stages > 1) {
        throw std::logic_error("claimed items run in one stage");
    }
    const auto stage_begin = [&](int64_t k) { return std::min(items, k * stage_items); };
    // The last stage takes the remainder: 10 items in 3 stages of 3 end at 3, 6 and 10.
    const auto stage_end = [&](int64_t k) { return k + 1 == stages ? items : std::min(items, (k + 1) * stage_items); };

    std::mutex mutex;
    std::condition_variable stage_complete;  // to the caller
    std::condition_variable stage_released;  // to the workers (stage_barrier)
    std::vector<unsigned> workers_done(static_cast<size_t>(stages), 0);
    int64_t released = 1;  // stages that may start
    std::atomic<bool> stopped{false};
    std::atomic<uint32_t> failure{0};
    std::atomic<int64_t> next{0};

    const auto stop = [&] {
        // Setting the flag under the mutex keeps a waiter from missing the wake-up between its
        // check and its sleep.
        std::lock_guard<std::mutex> lock(mutex);
        stopped.store(true);
        stage_complete.notify_all();
        stage_released.notify_all();
    };
    // Returns false when the worker must leave.
    const auto run_one = [&](unsigned t, int64_t i) {
        if (stopped.load(std::memory_order_relaxed)) return false;
        // Returning true keeps the worker walking, so skipped stages are still counted and
        // reported.
        if (plan.on_failure == OnFailure::skip_rest && failure.load(std::memory_order_relaxed) != 0) return true;
        const uint32_t status = item(t, i);
        if (status == 0) return true;
        failure.fetch_or(status);
        if (plan.on_failure == OnFailure::skip_rest) return true;
        stop();
        return false;
    };
    const auto worker = [&](unsigned t) {
        for (int64_t k = 0; k < stages; ++k) {
            if (plan.stage_barrier && k > 0) {
                std::unique_lock<std::mutex> lock(mutex);
                stage_released.wait(lock, [&] { return released > k || stopped.load(); });
            }
            const int64_t begin = stage_begin(k);
            const int64_t end = stage_end(k);
            if (plan.deal == ItemDeal::claimed) {
                for (int64_t i = next.fetch_add(1) + begin; i < end; i = next.fetch_add(1) + begin) {
                    if (!run_one(t, i)) return;
                }
            } else {
                // With 3 workers and blocks of 2, worker 1 runs items 2, 3, then 8, 9 of the
                // stage.
                for (int64_t b = begin + static_cast<int64_t>(t) * block; b < end;
                     b += static_cast<int64_t>(n) * block) {
                    const int64_t block_end = std::min(end, b + block);
                    for (int64_t i = b; i < block_end; ++i) {
                        if (!run_one(t, i)) return;
                    }
                }
            }
            if (stopped.load()) return;
            std::lock_guard<std::mutex> lock(mutex);
            // A worker that had no items in the stage counts too, so n is always the full tally.
            if (++workers_done[static_cast<size_t>(k)] == n) stage_complete.notify_all();
        }
    };
    const auto on_caller = [&] {
        if (!stage_done && !plan.stage_barrier) return;
        for (int64_t k = 0; k < stages; ++k) {
            {
                // The lock ends with this scope, so workers can go on counting while stage_done
                // runs.
                std::unique_lock<std::mutex> lock(mutex);
                stage_complete.wait(lock, [&] { return workers_done[static_cast<size_t>(k)] == n || stopped.load(); });
                if (stopped.load()) return;
            }
            if (stage_done) stage_done(k, stage_end(k));
            if (plan.stage_barrier) {
                std::lock_guard<std::mutex> lock(mutex);
                // After stage 0 this becomes 2, which lets stage 1 pass the workers' test released
                // > k.
                released = k + 2;
                stage_released.notify_all();
            }
        }
    };
    run_thread_team(n, worker, on_caller, stop);
    return failure.load();
}

}  // namespace orvik::embree
