#include "backends/cpu/runtime/photon_chunks.h"

#include "backends/cpu/runtime/run_frame.h"
#include "core/optical_backward_result.h"
#include "core/runtime/stopwatch.h"
#include "core/transport_failure.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <limits>
#include <memory>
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

namespace {

// Where a tally row stands in a chunk: its next segment, and whether a
// worker runs one of its segments now. Apart, since every claim writes one.
struct alignas(128) RowTurn {
    std::atomic<int64_t> next{0};
    std::atomic<bool> busy{false};
};

}  // namespace

void run_photon_chunks(int64_t num_photons, unsigned num_workers, const ProgressCallback& progress,
                       std::chrono::steady_clock::time_point start, const PhotonBody& body) {
    const int64_t total = std::max<int64_t>(num_photons, 0);
    const unsigned rows = std::max(1u, num_workers);
    for (int64_t first = 0; first < total; first += kPhotonChunkSize) {
        const int64_t photons = std::min(kPhotonChunkSize, total - first);
        // Row r adds photons r, r + n, r + 2n, ... of the chunk, in that
        // order, one segment at a time: whichever workers run its segments,
        // its sums are the same. Each worker runs its own row's segments
        // while it can, so a quiet machine's workers never wait on one
        // another; one that runs out takes the next segment of the row with
        // the most left that nobody runs, so a worker slowed by a busy CPU
        // leaves its row's later segments to the others.
        const int64_t places = (photons + rows - 1) / rows;  // photons of the longest row
        const int64_t segment = (places + kPhotonSegmentsPerRow - 1) / kPhotonSegmentsPerRow;
        const int64_t segments = (places + segment - 1) / segment;
        const std::unique_ptr<RowTurn[]> turns(new RowTurn[rows]);
        // Takes the next segment of row r unless a worker runs one of its
        // segments or none is left.
        const auto take = [&](unsigned r, int64_t& next) {
            RowTurn& turn = turns[r];
            if (turn.busy.load(std::memory_order_relaxed) || turn.next.load(std::memory_order_relaxed) >= segments) {
                return false;
            }
            bool running = false;
            // Acquire: the row's tallies as the worker of its last segment left them.
            if (!turn.busy.compare_exchange_strong(running, true, std::memory_order_acquire)) return false;
            next = turn.next.load(std::memory_order_relaxed);
            if (next < segments) return true;
            turn.busy.store(false, std::memory_order_release);
            return false;
        };
        const auto run_segment = [&](unsigned r, int64_t k) {
            const int64_t end = std::min(places, (k + 1) * segment);
            uint32_t status = 0;
            for (int64_t place = k * segment; place < end && status == 0; ++place) {
                // The shorter rows' last places hold no photon.
                const int64_t photon = r + int64_t{rows} * place;
                if (photon >= photons || run_stop_requested()) break;
                status = body(r, first + photon);
            }
            turns[r].next.store(k + 1, std::memory_order_relaxed);
            turns[r].busy.store(false, std::memory_order_release);
            return status;
        };
        RunPlan run;
        run.items = rows;
        run.stage_items = rows;
        run.workers = rows;
        run.deal = ItemDeal::round_robin;
        run.on_failure = OnFailure::stop;
        const uint32_t status = run_frame(run, [&](unsigned worker, int64_t) {
            for (int idle = 0; !run_stop_requested();) {
                unsigned r = worker;
                int64_t k = 0;
                bool taken = take(r, k);
                // Else the free row with the most segments left; none left
                // to take anywhere ends the worker.
                bool left = taken;
                int64_t most = 0;
                for (unsigned q = 0; !taken && q < rows; ++q) {
                    const int64_t next = turns[q].next.load(std::memory_order_relaxed);
                    const bool busy = turns[q].busy.load(std::memory_order_relaxed);
                    left = left || next + (busy ? 1 : 0) < segments;
                    if (!busy && segments - next > most) {
                        most = segments - next;
                        r = q;
                    }
                }
                if (!taken && most > 0) taken = take(r, k);
                if (taken) {
                    idle = 0;
                    if (const uint32_t failed = run_segment(r, k)) return failed;
                } else if (!left) {
                    return uint32_t{0};
                } else {
                    // A row's segment still runs.
                    wait_for_another_worker(idle++);
                }
            }
            return uint32_t{0};
        });
        const uint32_t flags = transport_failure_flags(status);
        if (flags != 0) throw std::runtime_error(native_transport_error_message(flags));
        if (progress) progress(first + photons, num_photons, static_cast<float>(milliseconds_since(start)));
    }
}

}  // namespace orvik::embree
