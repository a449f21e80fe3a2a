// The one frame every CPU kernel runs its samples in: a team of workers over
// numbered items, grouped into stages that are reported on the calling
// thread as they complete, a status word OR-ed over all items, and worker
// and progress exceptions joined and rethrown.
//
// Workers add into tallies of their own (indexed by the worker number the
// body receives); the kernel merges them once after the run, worker 0 first.
// With round_robin dealing a worker sees the same items in the same order on
// every run with the same worker count, so merged sums are deterministic;
// claimed dealing keeps busy workers that are slowed (a slow item, a busy
// CPU) from holding the run, for bodies whose sums do not depend on the
// worker (their own item's outputs, or an order of their own).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "core/runtime/interrupt_poll.h"
#include "core/runtime/pass_sizer.h"
#include "core/runtime/parallel_for.h"

namespace orvik::embree {

// How the items of a stage reach the workers.
enum class ItemDeal {
    // Blocks of `block` consecutive items of a stage go round the workers in
    // order: worker t runs blocks t, t + n, t + 2n, ... of every stage.
    round_robin,
    // Workers claim blocks of `block` consecutive items of a stage from a
    // counter, whoever is free: only for bodies that write nothing but their
    // own item's outputs. One stage, or several with a stage barrier.
    claimed,
    // Workers claim blocks of `block` consecutive items of a stage from one
    // counter over every stage, whoever is free, without a barrier; block j
    // of a stage starts only once block j of the stage before has run, so an
    // item may add to outputs that the same item of every earlier stage
    // added to, in stage order.
    claimed_in_stage_order,
};

// What a nonzero status word returned for an item does.
enum class OnFailure {
    // Every later item is skipped, but every stage completes and is reported.
    skip_rest,
    // The workers stop at once and no further stage is reported.
    stop,
};

struct RunPlan {
    int64_t items = 0;        // over all stages (negative counts as 0)
    int64_t stages = 1;       // stage k holds items [k stage_items, min(items, (k + 1) stage_items))
    int64_t stage_items = 0;  // items of a full stage
    unsigned workers = 1;     // at least 1
    ItemDeal deal = ItemDeal::round_robin;
    int64_t block = 1;  // items per block (at least 1)
    OnFailure on_failure = OnFailure::stop;
    // When set, no worker starts stage k + 1 before stage k was reported:
    // an exception of the report then runs no item of a later stage. Without
    // it workers run ahead and stages are reported as they complete.
    bool stage_barrier = false;
};

// Runs item `item` (0 .. plan.items - 1) on worker `worker` (0 .. workers - 1)
// and returns its status word (core/transport_failure.h), 0 when it succeeded.
using RunItem = std::function<uint32_t(unsigned worker, int64_t item)>;

// Called on the calling thread once every item of stage `stage` has run,
// with the number of items of stages 0 .. stage.
using StageDone = std::function<void(int64_t stage, int64_t items_done)>;

// True once the run this thread works for is ending (interrupted, or an item
// or a report failed): an item of long work asks between its samples and
// returns early, since the run's result is thrown away. On the calling
// thread of a single-worker run it polls for an interrupt (at most every
// 100 ms) and holds the poll's exception for the run to rethrow. False
// outside a run.
bool run_stop_requested();

// Runs body(worker, begin, end) over [0, n) on `threads` threads of the
// host team (core/runtime/parallel_for.h), the caller included, in passes
// sized by time (core/runtime/pass_sizer.h) with a look for an interrupt
// between them; within a pass, chunks of at least `grain` items (the least
// work worth a thread). A body writes only its own items' outputs and
// scratch of its worker (0 .. threads - 1).
template <class Body>
void for_interruptible_chunks(int64_t n, int64_t grain, unsigned threads, const Body& body) {
    run_in_passes(n, n, [&](int64_t first, int64_t items) {
        const auto count = static_cast<size_t>(items);
        const size_t chunk = balanced_chunk(count, threads, static_cast<size_t>(grain > 0 ? grain : 1));
        parallel_for_workers(count, chunk, threads, nullptr, [&](unsigned worker, size_t begin, size_t end) {
            body(worker, first + static_cast<int64_t>(begin), first + static_cast<int64_t>(end));
        });
    });
}

// Returns the worker count of a kernel: num_threads when it is positive, else
// default_thread_count() (core/runtime/parallel_for.h); never more than
// max_useful (a worker without items would only wait), at least 1.
unsigned run_worker_count(int32_t num_threads, int64_t max_useful);

// Returns the block of claimed items whose bodies write neighbouring float
// outputs: up to 16 items (a cache line of floats, so that workers rarely
// write one line), but small enough to leave every worker at least 8 blocks
// to even out the load; at least 1.
int64_t claimed_float_block(int64_t items, unsigned workers);

// One wait of a worker for another to finish what it holds (a block of the
// stage before, a tally row's segment), which rarely takes longer than that
// block's work: a yield for the first 64 waits in a row, then 50 µs sleeps.
void wait_for_another_worker(int waits_in_a_row);

// Runs every item of `plan` through `item` on plan.workers threads of the host
// team (run_team in core/runtime/parallel_for.h: kept between runs, on the
// CPUs this thread may use) while this thread waits and calls stage_done
// (when not empty) after each stage, in stage order, and the interrupt poll; a
// single worker runs on this thread, between the reports. Returns the OR of
// the status words (0 when every item succeeded). An exception of an item, of
// stage_done or of a thread start stops the workers (they start no further
// item) and is rethrown after all of them have returned. std::logic_error for
// claimed dealing over several stages without a stage barrier, and for
// claimed_in_stage_order with one.
uint32_t run_frame(const RunPlan& plan, const RunItem& item, const StageDone& stage_done = {});

}  // namespace orvik::embree
