#include "core/runtime/parallel_for.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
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

unsigned default_thread_count() {
    // A list ("4,2") sets nested teams; these loops are never nested.
    if (const char* text = std::getenv("OMP_NUM_THREADS")) {
        char* end = nullptr;
        errno = 0;
        const long n = std::strtol(text, &end, 10);
        const bool whole = end != text && (*end == '\0' || *end == ',');
        if (whole && errno == 0 && n > 0 && n <= 4096) return static_cast<unsigned>(n);
    }
    return available_hardware_threads();
}

void parallel_for(size_t count, size_t chunk, unsigned num_threads, const std::function<void(size_t, size_t)>& body) {
    parallel_for_workers(count, chunk, num_threads, nullptr,
                         [&](unsigned, size_t begin, size_t end) { body(begin, end); });
}

void parallel_for_workers(size_t count, size_t chunk, unsigned num_threads, void (*caller_poll)(),
                          const std::function<void(unsigned, size_t, size_t)>& body) {
    if (count == 0) return;
    chunk = std::max<size_t>(chunk, 1);
    const size_t n_chunks = (count + chunk - 1) / chunk;
    const unsigned wanted = num_threads == 0 ? available_hardware_threads() : num_threads;
    const auto n_threads = static_cast<unsigned>(std::min<size_t>(wanted, n_chunks));

    std::atomic<size_t> next{0};
    std::atomic<bool> failed{false};
    std::exception_ptr first_error;
    std::mutex error_mutex;
    auto work = [&](unsigned worker) {
        while (!failed.load(std::memory_order_relaxed)) {
            try {
                if (worker == 0 && caller_poll != nullptr) caller_poll();
                const size_t c = next.fetch_add(1, std::memory_order_relaxed);
                if (c >= n_chunks) return;
                body(worker, c * chunk, std::min(count, (c + 1) * chunk));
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
            workers.emplace_back(work, k);
        } catch (const std::system_error&) {
            break;
        }
    }
    work(0);
    for (std::thread& worker : workers) worker.join();
    if (first_error) std::rethrow_exception(first_error);
}

size_t balanced_chunk(size_t count, unsigned threads, size_t grain) {
    constexpr size_t kChunksPerThread = 8;
    const size_t even = count / (kChunksPerThread * std::max(1u, threads));
    return std::max({even, grain, size_t{1}});
}

}  // namespace orvik
