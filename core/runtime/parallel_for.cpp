#include "core/runtime/parallel_for.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#if defined(__linux__)
#include <sched.h>
#endif

namespace orvik {

unsigned available_hardware_threads() {
#if defined(__linux__)
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        const int n = CPU_COUNT(&set);
        if (n > 0) return static_cast<unsigned>(n);
    }
#endif
    return std::max(1u, std::thread::hardware_concurrency());
}

void parallel_for(size_t count, size_t chunk, unsigned num_threads, const std::function<void(size_t, size_t)>& body) {
    if (count == 0) return;
    chunk = std::max<size_t>(chunk, 1);
    const size_t n_chunks = (count + chunk - 1) / chunk;
    const unsigned wanted = num_threads == 0 ? available_hardware_threads() : num_threads;
    const auto n_threads = static_cast<unsigned>(std::min<size_t>(wanted, n_chunks));

    std::atomic<size_t> next{0};
    std::atomic<bool> failed{false};
    std::exception_ptr first_error;
    std::mutex error_mutex;
    auto work = [&] {
        while (!failed.load(std::memory_order_relaxed)) {
            const size_t c = next.fetch_add(1, std::memory_order_relaxed);
            if (c >= n_chunks) return;
            try {
                body(c * chunk, std::min(count, (c + 1) * chunk));
            } catch (...) {
                std::lock_guard<std::mutex> lock(error_mutex);
                if (!first_error) first_error = std::current_exception();
                failed.store(true);
            }
        }
    };
    std::vector<std::thread> workers;
    workers.reserve(n_threads - 1);
    for (unsigned k = 1; k < n_threads; ++k) {
        // Fewer threads than asked for still finish the work.
        try {
            workers.emplace_back(work);
        } catch (const std::system_error&) {
            break;
        }
    }
    work();
    for (std::thread& worker : workers) worker.join();
    if (first_error) std::rethrow_exception(first_error);
}

}  // namespace orvik
