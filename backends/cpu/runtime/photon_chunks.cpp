#include "backends/cpu/runtime/photon_chunks.h"

#include "backends/cpu/runtime/run_frame.h"
#include "core/optical_backward_result.h"
#include "core/runtime/stopwatch.h"
#include "core/transport_failure.h"

#include <algorithm>
#include <limits>
#include <stdexcept>

namespace orvik::embree {

unsigned photon_worker_count(int32_t num_threads) {
    // Photons never run short of work items, so no cap applies.
    return run_worker_count(num_threads, std::numeric_limits<int64_t>::max());
}

unsigned photon_worker_count(int32_t num_threads, uint64_t tally_values_per_worker) {
    // Whole-grid tallies per worker: a huge grid gets fewer workers instead
    // of one copy of itself per hardware thread.
    constexpr uint64_t kTallyBudgetValues = (uint64_t{256} << 20) / sizeof(double);
    const uint64_t affordable =
        std::max<uint64_t>(1, kTallyBudgetValues / std::max<uint64_t>(1, tally_values_per_worker));
    return static_cast<unsigned>(std::min<uint64_t>(photon_worker_count(num_threads), affordable));
}

void run_photon_chunks(int64_t num_photons, unsigned num_workers, const ProgressCallback& progress,
                       std::chrono::steady_clock::time_point start, const PhotonBody& body) {
    RunPlan run;
    run.items = std::max<int64_t>(num_photons, 0);
    run.stage_items = kPhotonChunkSize;
    run.stages = (run.items + kPhotonChunkSize - 1) / kPhotonChunkSize;
    run.workers = num_workers;
    // Photon i of a chunk goes to worker i mod n, so each worker's tallies
    // add the same photons in the same order on every run.
    run.deal = ItemDeal::round_robin;
    run.on_failure = OnFailure::stop;
    run.stage_barrier = true;
    StageDone report;
    if (progress) {
        report = [&](int64_t, int64_t done) {
            progress(done, num_photons, static_cast<float>(milliseconds_since(start)));
        };
    }
    const uint32_t flags = transport_failure_flags(run_frame(run, body, report));
    if (flags != 0) throw std::runtime_error(native_transport_error_message(flags));
}

}  // namespace orvik::embree
