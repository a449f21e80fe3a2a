#include "backends/cpu/runtime/backward_passes.h"

#include "backends/cpu/runtime/run_frame.h"
#include "core/runtime/stopwatch.h"
#include "core/transport_failure.h"

#include <algorithm>

namespace orvik::embree {

namespace {

// Rows of every pass a worker must have for the rows to be claimed.
constexpr int64_t kClaimedRowsPerWorker = 4;

// Rows a claim takes at most. A worker tracing neighbouring rows one after
// the other keeps that part of the scene in its own cache; claims of single
// rows cost short rays a few percent a thread.
constexpr int64_t kMaxRowsPerClaim = 8;

}  // namespace

unsigned backward_worker_count(int32_t num_threads, int32_t rows) { return run_worker_count(num_threads, rows); }

uint32_t run_backward_passes(const BackwardPassPlan& plan, const ProgressCallback& progress,
                             std::chrono::steady_clock::time_point start, const BackwardPixelBody& pixel) {
    const int32_t width = std::max(plan.width, 0);
    const int32_t height = std::max(plan.height, 0);
    const int64_t pixels = int64_t{width} * height;
    RunPlan run;
    run.stages = std::max(plan.spp, 0);
    run.stage_items = pixels;
    run.items = run.stages * pixels;
    run.workers = plan.num_workers;
    // Rows claimed by whoever is free, each pixel's passes in pass order. A
    // run of a few rows a worker deals them round the workers instead: the
    // workers start one after another, and the first would claim every row
    // while the others start. The sums are the same either way.
    const int64_t rows = int64_t{height} * run.stages;
    run.deal =
        rows >= kClaimedRowsPerWorker * plan.num_workers ? ItemDeal::claimed_in_stage_order : ItemDeal::round_robin;
    // At least two claims a worker in each pass: a claim waits for its rows
    // of the pass before, and a pass of fewer claims than workers would leave
    // workers waiting for the one before to finish.
    const int64_t rows_per_claim =
        std::clamp<int64_t>(height / (2 * int64_t{std::max(plan.num_workers, 1u)}), 1, kMaxRowsPerClaim);
    run.block = int64_t{std::max(width, 1)} * rows_per_claim;
    run.on_failure = OnFailure::skip_rest;
    StageDone report;
    if (progress) {
        report = [&](int64_t pass, int64_t) {
            progress(pass + 1, run.stages, static_cast<float>(milliseconds_since(start)));
        };
    }
    const uint32_t status = run_frame(
        run,
        [&](unsigned worker, int64_t i) {
            const int64_t pixel_index = i % pixels;
            return pixel(worker, static_cast<int32_t>(pixel_index % width), static_cast<int32_t>(pixel_index / width),
                         static_cast<int32_t>(i / pixels));
        },
        report);
    return transport_failure_flags(status);
}

}  // namespace orvik::embree
