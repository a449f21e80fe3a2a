/*
 * Renders an image by sample passes on a team of workers that divide the rows between them. Each
 * worker goes through its own rows pass after pass without waiting for the others, while a
 * reporter follows the slowest one to call progress. Failure flags from the pixels are gathered
 * into one word, from which the run's result is made.
 */
#include "backends/cpu/backward_passes.h"

#include "backends/cpu/parallel_for.h"
#include "core/transport_failure.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <vector>

namespace orvik::embree {

unsigned backward_worker_count(int32_t num_threads, int32_t rows) {
    const unsigned wanted = num_threads > 0 ? static_cast<unsigned>(num_threads) : available_hardware_threads();
    // Rows are the unit of work, so workers beyond their number would idle: 16 threads for 10 rows
    // give 10.
    return std::max(1u, std::min(wanted, static_cast<unsigned>(std::max(rows, 1))));
}

uint32_t run_backward_passes(const BackwardPassPlan& plan, const ProgressCallback& progress,
                             std::chrono::steady_clock::time_point start, const BackwardPixelBody& pixel) {
    const unsigned n = std::max(1u, plan.num_workers);
    const int32_t spp = std::max(plan.spp, 0);
    // Passes each worker has finished: the bookkeeping does not grow with spp.
    std::vector<int32_t> passes_done(n, 0);
    std::mutex mutex;
    std::condition_variable pass_complete;
    std::atomic<uint32_t> failure{0};
    std::atomic<bool> aborted{false};

    auto worker = [&](unsigned t) {
        for (int32_t pass = 0; pass < spp; ++pass) {
            // With 4 workers, worker 1 takes rows 1, 5, 9 and so on in each pass, so a pixel stays
            // with one worker.
            for (int32_t y = static_cast<int32_t>(t); y < plan.height; y += static_cast<int32_t>(n)) {
                for (int32_t x = 0; x < plan.width; ++x) {
                    if (aborted.load(std::memory_order_relaxed)) return;
                    // After a failure the pixels are skipped but the passes are still counted,
                    // since the reporter waits for those counts.
                    if (failure.load(std::memory_order_relaxed) != 0) continue;
                    const uint32_t status = pixel(t, x, y, pass);
                    if (status != 0) failure.fetch_or(status);
                }
            }
            std::lock_guard<std::mutex> lock(mutex);
            ++passes_done[t];
            pass_complete.notify_one();
        }
    };
    auto report = [&] {
        if (!progress) return;
        for (int32_t pass = 0; pass < spp; ++pass) {
            {
                std::unique_lock<std::mutex> lock(mutex);
                pass_complete.wait(lock, [&] {
                    return *std::min_element(passes_done.begin(), passes_done.end()) > pass || aborted.load();
                });
                if (aborted.load()) return;
            }
            const auto ns =
                std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start);
            progress(pass + 1, spp, static_cast<float>(static_cast<double>(ns.count()) / 1e6));
        }
    };
    auto stop = [&] {
        // Taking the mutex keeps the flag from being set between the reporter's check and its
        // sleep, which would lose the wake-up.
        std::lock_guard<std::mutex> lock(mutex);
        aborted.store(true);
        pass_complete.notify_all();
    };
    run_thread_team(n, worker, report, stop);
    return transport_failure_flags(failure.load());
}

}  // namespace orvik::embree
