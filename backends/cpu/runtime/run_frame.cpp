#include "backends/cpu/runtime/run_frame.h"

#include "core/runtime/parallel_for.h"
#include "core/runtime/process_forks.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace orvik::embree {

namespace {

constexpr auto kPollInterval = std::chrono::milliseconds(100);
// How far apart a single-worker run reads the clock, well inside
// kPollInterval so that a poll comes about as late as with a read per look.
constexpr auto kClockLook = std::chrono::milliseconds(1);
constexpr uint32_t kMaxClockStride = 64;

// The run a thread works for, for run_stop_requested.
struct RunStop {
    std::atomic<bool>* stopped = nullptr;
    // Single-worker runs: the caller polls from inside its items.
    bool polls = false;
    std::chrono::steady_clock::time_point next_poll{};
    std::exception_ptr interrupt;
    // Reading the clock at every look cost a few percent of a run of short
    // items: it is read every `clock_stride` looks, a stride fitted to the
    // time the looks take so that reads stay about kClockLook apart.
    std::chrono::steady_clock::time_point last_clock{};
    uint32_t clock_stride = 1;
    uint32_t looks_until_clock = 1;
};

thread_local RunStop* current_run = nullptr;

// Makes `stop` the current run of this thread while it lives.
class RunStopScope {
public:
    explicit RunStopScope(RunStop& stop) : previous_(current_run) { current_run = &stop; }
    ~RunStopScope() { current_run = previous_; }
    RunStopScope(const RunStopScope&) = delete;
    RunStopScope& operator=(const RunStopScope&) = delete;

private:
    RunStop* previous_;
};

// Runs worker(t) for t = 0 .. num_workers - 1, each on a host team thread of
// its own, while the calling thread runs on_caller(); returns after every
// worker has returned. When a worker or on_caller throws, or the team cannot
// be had, stop() is called once (it must make the workers and on_caller
// finish soon; it may run on any of these threads) and the first exception is
// rethrown at the end. A thread that is ending stops the others and passes
// on. In a child forked by on_caller (its progress function) the workers
// are the parent's: what on_caller throws there passes on untouched, since
// what the workers held (the run's mutex) may stay held for ever.
template <class Worker, class OnCaller, class Stop>
void run_thread_team(unsigned num_workers, const Worker& worker, const OnCaller& on_caller, const Stop& stop) {
    const uint64_t generation = fork_generation();
    std::mutex error_mutex;
    std::exception_ptr first_error;
    bool stopped = false;
    auto fail = [&](std::exception_ptr error) {
        bool call_stop = false;
        {
            std::lock_guard<std::mutex> lock(error_mutex);
            if (!first_error) first_error = error;
            call_stop = !stopped;
            stopped = true;
        }
        if (call_stop) stop();
    };
    try {
        run_team(
            num_workers,
            [&](unsigned t) {
                try {
                    worker(t);
                } catch (const ThreadExitUnwind&) {
                    fail(std::make_exception_ptr(std::runtime_error("a worker thread ended during its run")));
                    throw;
                } catch (...) {
                    fail(std::current_exception());
                }
            },
            [&] {
                try {
                    on_caller();
                } catch (const ThreadExitUnwind&) {
                    fail(std::make_exception_ptr(std::runtime_error("the calling thread ended during its run")));
                    throw;
                } catch (...) {
                    if (fork_generation() != generation) throw;
                    fail(std::current_exception());
                }
            });
    } catch (const ThreadExitUnwind&) {
        throw;
    } catch (...) {
        if (fork_generation() != generation) throw;
        // No team: not one item ran.
        fail(std::current_exception());
    }
    if (first_error) std::rethrow_exception(first_error);
}

// Reads the clock for a look of a polling run and polls when it is due;
// refits the stride of the reads to the time the last ones took (growing at
// most twofold, so that looks that suddenly take longer delay a poll little).
void look_at_clock(RunStop& run) {
    const auto now = std::chrono::steady_clock::now();
    const auto elapsed = now - run.last_clock;
    const auto stride = std::chrono::duration<double>(kClockLook) / std::max(elapsed, decltype(elapsed){1}) *
                        static_cast<double>(run.clock_stride);
    run.clock_stride = static_cast<uint32_t>(
        std::clamp(stride, 1.0, std::min(2.0 * run.clock_stride, static_cast<double>(kMaxClockStride))));
    run.looks_until_clock = run.clock_stride;
    run.last_clock = now;
    if (now < run.next_poll) return;
    try {
        poll_for_interrupt();
    } catch (const ThreadExitUnwind&) {
        throw;
    } catch (...) {
        run.interrupt = std::current_exception();
        run.stopped->store(true);
    }
    run.next_poll = std::chrono::steady_clock::now() + kPollInterval;
}

bool stop_requested(RunStop& run) {
    if (run.polls && !run.interrupt && --run.looks_until_clock == 0) look_at_clock(run);
    return run.stopped->load(std::memory_order_relaxed);
}

}  // namespace

bool run_stop_requested() {
    RunStop* run = current_run;
    return run != nullptr && stop_requested(*run);
}

unsigned run_worker_count(int32_t num_threads, int64_t max_useful) {
    const unsigned wanted = num_threads > 0 ? static_cast<unsigned>(num_threads) : default_thread_count();
    return static_cast<unsigned>(std::max<int64_t>(1, std::min<int64_t>(wanted, max_useful)));
}

int64_t claimed_float_block(int64_t items, unsigned workers) {
    constexpr int64_t kLineFloats = 16;
    constexpr int64_t kBlocksPerWorker = 8;
    const int64_t balanced = std::max<int64_t>(items, 0) / (kBlocksPerWorker * std::max(1u, workers));
    return std::clamp<int64_t>(balanced, 1, kLineFloats);
}

void wait_for_another_worker(int waits_in_a_row) {
    if (waits_in_a_row < 64) {
        std::this_thread::yield();
    } else {
        std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
}

uint32_t run_frame(const RunPlan& plan, const RunItem& item, const StageDone& stage_done) {
    const unsigned n = std::max(1u, plan.workers);
    const int64_t items = std::max<int64_t>(plan.items, 0);
    const int64_t stages = std::max<int64_t>(plan.stages, 0);
    const int64_t stage_items = std::max<int64_t>(plan.stage_items, 0);
    const int64_t block = std::max<int64_t>(plan.block, 1);
    // The claim counter starts afresh in each stage, which only a barrier
    // makes safe.
    if (plan.deal == ItemDeal::claimed && stages > 1 && !plan.stage_barrier) {
        throw std::logic_error("claimed items run in one stage unless the stages are barriered");
    }
    if (plan.deal == ItemDeal::claimed_in_stage_order && plan.stage_barrier) {
        throw std::logic_error("items claimed in stage order run without a stage barrier");
    }
    const auto stage_begin = [&](int64_t k) { return std::min(items, k * stage_items); };
    const auto stage_end = [&](int64_t k) { return k + 1 == stages ? items : std::min(items, (k + 1) * stage_items); };

    // Made on the heap: in a child forked by a stage report the workers'
    // waits stay counted in it, and destroying it would wait for them.
    struct Sync {
        std::mutex mutex;
        std::condition_variable stage_complete;  // to the caller
        std::condition_variable stage_released;  // to the workers (stage_barrier)
    };
    auto sync = std::make_unique<Sync>();
    std::mutex& mutex = sync->mutex;
    std::condition_variable& stage_complete = sync->stage_complete;
    std::condition_variable& stage_released = sync->stage_released;
    const uint64_t generation = fork_generation();
    // Stages each worker has finished: the bookkeeping does not grow with the
    // stage count (a pass per sample can be billions of stages).
    std::vector<int64_t> stages_done(n, 0);
    int64_t released = 1;  // stages that may start
    // The stage the caller waits for: a worker wakes it only on finishing
    // that stage or a later one, not after every stage of a run that reports
    // nothing until its end.
    int64_t awaited = 0;
    std::atomic<bool> stopped{false};
    std::atomic<uint32_t> failure{0};
    // Every claim writes the counter and every item reads the words above: on
    // one cache line (or the pair fetched together) each claim would take
    // that line from every other worker.
    struct alignas(128) ClaimCounter {
        std::atomic<int64_t> value{0};
    } claims;
    std::atomic<int64_t>& next = claims.value;
    // claimed_in_stage_order: the claims number the blocks of every stage in
    // turn (a full stage's blocks, the last stage's however many it has), and
    // ran[j] counts the stages whose block j has run.
    const int64_t full_blocks = (stage_items + block - 1) / block;
    const int64_t last_blocks = stages > 0 ? (items - stage_begin(stages - 1) + block - 1) / block : 0;
    const int64_t ordered_claims = stages > 0 ? (stages - 1) * full_blocks + last_blocks : 0;
    std::unique_ptr<std::atomic<int64_t>[]> ran;
    if (plan.deal == ItemDeal::claimed_in_stage_order && n > 1) {
        ran = std::make_unique<std::atomic<int64_t>[]>(static_cast<size_t>(full_blocks));
        for (int64_t j = 0; j < full_blocks; ++j) ran[j].store(0, std::memory_order_relaxed);
    }

    const auto stop = [&] {
        std::lock_guard<std::mutex> lock(mutex);
        stopped.store(true);
        stage_complete.notify_all();
        stage_released.notify_all();
    };
    // Returns false when the worker must leave.
    const auto run_one = [&](unsigned t, int64_t i) {
        if (stopped.load(std::memory_order_relaxed)) return false;
        if (plan.on_failure == OnFailure::skip_rest && failure.load(std::memory_order_relaxed) != 0) return true;
        const uint32_t status = item(t, i);
        if (status == 0) return true;
        failure.fetch_or(status);
        if (plan.on_failure == OnFailure::skip_rest) return true;
        stop();
        return false;
    };
    // Marks stages [0, k) of worker t finished, waking the caller when it
    // waits for one of them.
    const auto finish_stages = [&](unsigned t, int64_t k) {
        std::lock_guard<std::mutex> lock(mutex);
        stages_done[t] = k;
        if (k > awaited) stage_complete.notify_all();
    };
    // Waits until block j has run in the k stages before; false when the run stopped.
    const auto wait_for_turn = [&](int64_t j, int64_t k) {
        for (int waits = 0; ran[j].load(std::memory_order_acquire) < k; ++waits) {
            if (stopped.load(std::memory_order_relaxed)) return false;
            wait_for_another_worker(waits);
        }
        return true;
    };
    const auto ordered_worker = [&](unsigned t) {
        int64_t stage = 0;
        for (int64_t c = next.fetch_add(1); c < ordered_claims; c = next.fetch_add(1)) {
            const int64_t k = full_blocks > 0 ? std::min(c / full_blocks, stages - 1) : stages - 1;
            const int64_t j = c - k * full_blocks;
            if (k > stage) finish_stages(t, stage = k);
            // Only blocks of a full stage have run before (the last stage may hold more).
            const bool tracked = j < full_blocks;
            if (tracked && k > 0 && !wait_for_turn(j, k)) return;
            const int64_t b = stage_begin(k) + j * block;
            const int64_t block_end = std::min(stage_end(k), b + block);
            for (int64_t i = b; i < block_end; ++i) {
                if (!run_one(t, i)) return;
            }
            if (tracked) ran[j].store(k + 1, std::memory_order_release);
        }
        if (!stopped.load()) finish_stages(t, stages);
    };
    const auto worker = [&](unsigned t) {
        RunStop stop_view{&stopped};
        const RunStopScope scope(stop_view);
        if (plan.deal == ItemDeal::claimed_in_stage_order) {
            ordered_worker(t);
            return;
        }
        for (int64_t k = 0; k < stages; ++k) {
            if (plan.stage_barrier && k > 0) {
                std::unique_lock<std::mutex> lock(mutex);
                stage_released.wait(lock, [&] { return released > k || stopped.load(); });
            }
            const int64_t begin = stage_begin(k);
            const int64_t end = stage_end(k);
            if (plan.deal == ItemDeal::claimed) {
                for (int64_t b = next.fetch_add(block) + begin; b < end; b = next.fetch_add(block) + begin) {
                    const int64_t block_end = std::min(end, b + block);
                    for (int64_t i = b; i < block_end; ++i) {
                        if (!run_one(t, i)) return;
                    }
                }
            } else {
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
            if (++stages_done[t] > awaited) stage_complete.notify_all();
        }
    };
    // Waits until every worker has finished stage k (or the run stopped),
    // polling for an interrupt meanwhile; false when the run stopped.
    const auto wait_for_stage = [&](int64_t k) {
        refuse_run_across_fork(generation);
        std::unique_lock<std::mutex> lock(mutex);
        awaited = k;
        const auto done = [&] {
            return *std::min_element(stages_done.begin(), stages_done.end()) > k || stopped.load();
        };
        while (!stage_complete.wait_for(lock, kPollInterval, done)) {
            lock.unlock();
            poll_for_interrupt();
            refuse_run_across_fork(generation);
            lock.lock();
        }
        return !stopped.load();
    };
    const auto on_caller = [&] {
        if (!stage_done && !plan.stage_barrier) {
            // Nothing to report: only the interrupt poll while the workers run.
            if (stages > 0) wait_for_stage(stages - 1);
            return;
        }
        for (int64_t k = 0; k < stages; ++k) {
            if (!wait_for_stage(k)) return;
            poll_for_interrupt();
            if (stage_done) stage_done(k, stage_end(k));
            refuse_run_across_fork(generation);
            if (plan.stage_barrier) {
                std::lock_guard<std::mutex> lock(mutex);
                // Every worker is past its last claim of stage k.
                next.store(0, std::memory_order_relaxed);
                released = k + 2;
                stage_released.notify_all();
            }
        }
    };
    if (n == 1) {
        // One worker needs no thread: it runs here, reporting between stages
        // and polling between (and from inside) its items.
        const auto now = std::chrono::steady_clock::now();
        RunStop here{&stopped, true, now + kPollInterval};
        here.last_clock = now;
        {
            const RunStopScope scope(here);
            for (int64_t k = 0; k < stages && !stopped.load(); ++k) {
                bool left = false;
                for (int64_t i = stage_begin(k); i < stage_end(k) && !left; ++i) {
                    left = !run_one(0, i) || stop_requested(here);
                }
                if (left || stopped.load()) break;
                poll_for_interrupt();
                if (stage_done) stage_done(k, stage_end(k));
            }
        }
        if (here.interrupt) std::rethrow_exception(here.interrupt);
        return failure.load();
    }
    try {
        run_thread_team(n, worker, on_caller, stop);
    } catch (...) {
        if (fork_generation() != generation) (void)sync.release();
        throw;
    }
    return failure.load();
}

}  // namespace orvik::embree
