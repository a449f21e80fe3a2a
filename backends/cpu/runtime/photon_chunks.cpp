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
    const int64_t total = std::max<int64_t>(num_photons, 0);
    const int64_t rows = std::max(1u, num_workers);
    for (int64_t first = 0; first < total; first += kPhotonChunkSize) {
        const int64_t photons = std::min(kPhotonChunkSize, total - first);
        // Row r adds photons r, r + n, r + 2n, ... of the chunk, in that
        // order, in segments that the workers claim whoever is free: a
        // segment starts once the row's segment before has run, so a row's
        // sums do not depend on which workers ran it, and a worker slowed by
        // a busy CPU leaves the other rows' segments to the others.
        const int64_t places = (photons + rows - 1) / rows;  // photons of the longest row
        const int64_t segment = (places + kPhotonSegmentsPerRow - 1) / kPhotonSegmentsPerRow;
        const int64_t segments = (places + segment - 1) / segment;
        // One item is one row's segment: a photon pays no claim of its own.
        RunPlan run;
        run.stages = segments;
        run.stage_items = rows;
        run.items = segments * rows;
        run.workers = static_cast<unsigned>(rows);
        run.deal = ItemDeal::claimed_in_stage_order;
        run.on_failure = OnFailure::stop;
        const uint32_t status = run_frame(run, [&](unsigned, int64_t item) {
            const int64_t k = item / rows;
            const int64_t row = item - k * rows;
            const int64_t end = std::min(places, (k + 1) * segment);
            for (int64_t place = k * segment; place < end; ++place) {
                // The shorter rows' last places hold no photon.
                const int64_t photon = row + rows * place;
                if (photon >= photons) break;
                if (const uint32_t failed = body(static_cast<unsigned>(row), first + photon)) return failed;
                if (run_stop_requested()) break;
            }
            return uint32_t{0};
        });
        const uint32_t flags = transport_failure_flags(status);
        if (flags != 0) throw std::runtime_error(native_transport_error_message(flags));
        if (progress) progress(first + photons, num_photons, static_cast<float>(milliseconds_since(start)));
    }
}

}  // namespace orvik::embree
