#include "backends/cpu/runtime/photon_chunks.h"

#include "backends/cpu/runtime/run_frame.h"
#include "core/optical_backward_result.h"
#include "core/runtime/stopwatch.h"
#include "core/transport_failure.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <stdexcept>

namespace orvik::embree {

PhotonTeam photon_team(int32_t num_threads, int64_t num_photons, uint64_t grid_values, uint64_t row_values) {
    // Photons never run short of work items, so no cap applies.
    const unsigned wanted = run_worker_count(num_threads, std::numeric_limits<int64_t>::max());
    // Whole-grid tallies per row: a huge grid gets fewer rows instead of one
    // copy of itself per hardware thread.
    constexpr uint64_t kTallyBudgetValues = (uint64_t{256} << 20) / sizeof(double);
    const uint64_t affordable = std::max<uint64_t>(1, kTallyBudgetValues / std::max<uint64_t>(1, grid_values));
    PhotonTeam team;
    team.workers = static_cast<unsigned>(std::min<uint64_t>(wanted, affordable));
    constexpr uint64_t kBalanceBudgetValues = (uint64_t{16} << 20) / sizeof(double);
    const uint64_t budget =
        std::min<uint64_t>(kBalanceBudgetValues, static_cast<uint64_t>(std::max<int64_t>(num_photons, 0)));
    const uint64_t per_worker = budget / (uint64_t{team.workers} * std::max<uint64_t>(1, row_values));
    const uint64_t rows_per_worker = std::clamp<uint64_t>(per_worker, 1, kPhotonRowsPerWorker);
    team.rows = static_cast<unsigned>(std::min<uint64_t>(team.workers * rows_per_worker, affordable));
    return team;
}

void run_photon_chunks(int64_t num_photons, PhotonTeam team, const ProgressCallback& progress,
                       std::chrono::steady_clock::time_point start, const PhotonBody& body) {
    const int64_t total = std::max<int64_t>(num_photons, 0);
    const unsigned rows = std::max(1u, team.rows);
    const unsigned workers = std::clamp(team.workers, 1u, rows);
    for (int64_t first = 0; first < total; first += kPhotonChunkSize) {
        const int64_t photons = std::min(kPhotonChunkSize, total - first);
        // Row r adds photons r, r + n, r + 2n, ... of the chunk (n rows), in
        // that order, one segment at a time: whichever workers run its
        // segments, its sums are the same. The workers claim segment k of
        // every row, then segment k + 1 of every row, and so on, from one
        // counter, and segment k of a row starts once its segment k - 1 has
        // run: a worker slowed by a busy CPU holds up one segment, not a
        // row. With several rows a worker, a row's next segment is seldom
        // claimed before its last one has run.
        const int64_t places = (photons + rows - 1) / rows;  // photons of the longest row
        const int64_t segment = (places + kPhotonSegmentsPerRow - 1) / kPhotonSegmentsPerRow;
        const int64_t segments = (places + segment - 1) / segment;
        RunPlan run;
        run.stages = segments;
        run.stage_items = rows;
        run.items = segments * rows;
        run.workers = workers;
        run.deal = ItemDeal::claimed_in_stage_order;
        run.block = 1;
        run.on_failure = OnFailure::stop;
        const uint32_t status = run_frame(run, [&](unsigned, int64_t item) {
            const int64_t k = item / rows;
            const auto r = static_cast<unsigned>(item % rows);
            const int64_t end = std::min(places, (k + 1) * segment);
            uint32_t failed = 0;
            for (int64_t place = k * segment; place < end && failed == 0; ++place) {
                // The shorter rows' last places hold no photon.
                const int64_t photon = r + int64_t{rows} * place;
                if (photon >= photons || run_stop_requested()) break;
                failed = body(r, first + photon);
            }
            return failed;
        });
        const uint32_t flags = transport_failure_flags(status);
        if (flags != 0) throw std::runtime_error(native_transport_error_message(flags));
        if (progress) progress(first + photons, num_photons, static_cast<float>(milliseconds_since(start)));
    }
}

}  // namespace orvik::embree
