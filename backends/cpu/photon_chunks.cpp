/*
 * Chooses how many workers trace photons and runs a per-photon function over all photon indices in
 * consecutive chunks. Every chunk gets a new thread team that is joined before the next one
 * starts, which gives the calling thread a quiet point to raise failures and report progress.
 * Within a chunk the workers share an index counter, an abort flag and a set of failure bits;
 * everything else belongs to the body, which receives its worker number to pick private storage.
 */
#include "backends/cpu/photon_chunks.h"

#include "backends/cpu/backward_passes.h"
#include "backends/cpu/parallel_for.h"
#include "core/optical_backward_result.h"
#include "core/transport_failure.h"

#include <algorithm>
#include <atomic>
#include <limits>
#include <stdexcept>

namespace orvik::embree {

unsigned photon_worker_count(int32_t num_threads) {
    // The thread-count rule of every CPU kernel; photons never run short of
    // work items, so no cap applies.
    return backward_worker_count(num_threads, std::numeric_limits<int32_t>::max());
}

unsigned photon_worker_count(int32_t num_threads, uint64_t tally_values_per_worker) {
    // Whole-grid tallies per worker: a huge grid gets fewer workers instead
    // of one copy of itself per hardware thread.
    constexpr uint64_t kTallyBudgetValues = (uint64_t{256} << 20) / sizeof(double);
    // The inner maximum avoids dividing by zero, and the outer one keeps a single worker when one
    // copy already exceeds the budget. At 10,000,000 values per worker, 33,554,432 / 10,000,000
    // allows 3 workers.
    const uint64_t affordable =
        std::max<uint64_t>(1, kTallyBudgetValues / std::max<uint64_t>(1, tally_values_per_worker));
    return static_cast<unsigned>(std::min<uint64_t>(photon_worker_count(num_threads), affordable));
}

void run_photon_chunks(int64_t num_photons, unsigned num_workers, const ProgressCallback& progress,
                       std::chrono::steady_clock::time_point start, const PhotonBody& body) {
    const unsigned n = std::max(1u, num_workers);
    // Rounds up so that a partial chunk is still run: with chunks of 1,000,000, 2,500,000 photons
    // make 3 chunks, the last of 500,000. Zero or negative counts make none.
    const int64_t chunks = num_photons > 0 ? (num_photons + kPhotonChunkSize - 1) / kPhotonChunkSize : 0;
    for (int64_t k = 0; k < chunks; ++k) {
        const int64_t chunk_start = k * kPhotonChunkSize;
        const int64_t chunk_end = std::min(num_photons, chunk_start + kPhotonChunkSize);
        const int32_t chunk_count = static_cast<int32_t>(chunk_end - chunk_start);
        std::atomic<int32_t> next{0};
        std::atomic<bool> aborted{false};
        std::atomic<uint32_t> failure{0};
        auto worker = [&](unsigned t) {
            // Each fetch_add claims a different index, so no photon is traced twice. The counter
            // runs past chunk_count as workers finish, hence the test on the claimed value.
            for (int32_t i = next.fetch_add(1); i < chunk_count; i = next.fetch_add(1)) {
                if (aborted.load(std::memory_order_relaxed)) return;
                const uint32_t status = body(t, chunk_start + i);
                if (status != 0) {
                    // Bits are merged with OR, so failures of several workers in the same chunk
                    // are all kept.
                    failure.fetch_or(status);
                    aborted.store(true);
                    return;
                }
            }
        };
        // The caller only waits and traces nothing. If a body throws, the stop function sets the
        // flag, the other workers leave at their next photon, and the exception is rethrown from
        // here after the joins.
        run_thread_team(n, worker, [] {}, [&] { aborted.store(true); });
        const uint32_t flags = transport_failure_flags(failure.load());
        // Raised before the progress call, so a failed chunk is never reported as done.
        if (flags != 0) throw std::runtime_error(native_transport_error_message(flags));
        if (progress) {
            const auto ns =
                std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start);
            progress(chunk_end, num_photons, static_cast<float>(static_cast<double>(ns.count()) / 1e6));
        }
    }
}

}  // namespace orvik::embree
