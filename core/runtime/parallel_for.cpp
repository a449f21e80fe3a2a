#include "core/runtime/parallel_for.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#if defined(__linux__)
#include <pthread.h>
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

namespace {

using Body = std::function<void(unsigned, size_t, size_t)>;

// One call of parallel_for_workers. Shared by the caller and the pool
// threads that join it: a pool thread may still hold it after the call
// returned, but then touches nothing of the caller's.
struct Loop {
    size_t count = 0;
    size_t chunk = 1;
    size_t floor = 1;  // the least claim, near the end
    unsigned seats = 1;
    const Body* body = nullptr;

    std::atomic<size_t> next{0};      // first unclaimed item
    std::atomic<size_t> finished{0};  // items of claims that returned
    std::atomic<bool> failed{false};
    unsigned taken = 1;  // seats handed out (the caller holds 0); under the pool's mutex

    std::mutex mutex;
    std::condition_variable all_finished;
    bool done = false;
    std::exception_ptr error;

    // Claims [begin, end): `chunk` items while plenty remain, then about an
    // eighth of the remainder per seat down to `floor`, so that a thread the
    // system deschedules near the end holds little that the others wait
    // for. After a failure one claim takes the rest, unrun.
    bool claim(size_t& begin, size_t& end) {
        size_t b = next.load(std::memory_order_relaxed);
        while (b < count) {
            const size_t remaining = count - b;
            size_t size = remaining;
            if (!failed.load(std::memory_order_relaxed)) {
                const size_t share = remaining / (size_t{2} * seats);
                size = std::min({chunk, std::max(share, floor), remaining});
            }
            if (next.compare_exchange_weak(b, b + size, std::memory_order_relaxed)) {
                begin = b;
                end = b + size;
                return true;
            }
        }
        return false;
    }

    bool open() const { return next.load(std::memory_order_relaxed) < count; }

    void fail(std::exception_ptr e) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (!error) error = std::move(e);
        }
        failed.store(true);
    }

    void finish(size_t items) {
        if (finished.fetch_add(items, std::memory_order_acq_rel) + items != count) return;
        std::lock_guard<std::mutex> lock(mutex);
        done = true;
        all_finished.notify_all();
    }

    // Runs claims on seat `seat` until none is left.
    void work(unsigned seat, void (*poll)()) {
        for (;;) {
            if (poll != nullptr && !failed.load(std::memory_order_relaxed)) {
                try {
                    poll();
                } catch (...) {
                    fail(std::current_exception());
                }
            }
            size_t begin = 0;
            size_t end = 0;
            if (!claim(begin, end)) return;
            if (!failed.load(std::memory_order_relaxed)) {
                try {
                    (*body)(seat, begin, end);
                } catch (...) {
                    fail(std::current_exception());
                }
            }
            finish(end - begin);
        }
    }
};

// Threads that live for the process and join whichever open loop has a free
// seat. They wait on a condition variable, never spinning, so an idle team
// costs a busy machine nothing; a loop waits only for claims that were made,
// never for a thread the system has not yet scheduled.
class Pool {
public:
    void run(const std::shared_ptr<Loop>& loop, void (*poll)()) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            loops_.push_back(loop);
            const unsigned wanted = loop->seats - 1;
            while (idle_ + starting_ < wanted && threads_ < kMaxThreads) {
                // Fewer threads than asked for still finish the work.
                try {
                    std::thread(&Pool::serve, this).detach();
                } catch (const std::system_error&) {
                    break;
                }
                ++threads_;
                ++starting_;
            }
        }
        wake_.notify_all();
        loop->work(0, poll);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            std::erase(loops_, loop);
        }
        std::unique_lock<std::mutex> lock(loop->mutex);
        loop->all_finished.wait(lock, [&] { return loop->done; });
    }

    // Held across a fork, so that the child's copy is consistent.
    void lock() { mutex_.lock(); }
    void unlock() { mutex_.unlock(); }

    // The pool a fork's child left behind, kept reachable.
    Pool* previous = nullptr;

private:
    static constexpr unsigned kMaxThreads = 1024;

    void serve() {
        std::unique_lock<std::mutex> lock(mutex_);
        --starting_;
        for (;;) {
            std::shared_ptr<Loop> loop;
            unsigned seat = 0;
            for (const std::shared_ptr<Loop>& open : loops_) {
                if (open->taken < open->seats && open->open()) {
                    loop = open;
                    seat = open->taken++;
                    break;
                }
            }
            if (!loop) {
                ++idle_;
                wake_.wait(lock);
                --idle_;
                continue;
            }
            lock.unlock();
            loop->work(seat, nullptr);
            loop.reset();
            lock.lock();
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::vector<std::shared_ptr<Loop>> loops_;
    unsigned threads_ = 0;   // started, alive for the process
    unsigned idle_ = 0;      // waiting for a loop
    unsigned starting_ = 0;  // started, not yet looking for a loop
};

// Never destroyed: its threads may still wait on it while the process exits.
std::atomic<Pool*> the_pool{nullptr};
std::once_flag pool_made;

#if defined(__linux__)
void before_fork() {
    if (Pool* pool = the_pool.load()) pool->lock();
}
void after_fork_in_parent() {
    if (Pool* pool = the_pool.load()) pool->unlock();
}
void after_fork_in_child() {
    // Only the forking thread lives on; the old pool (and whatever it held)
    // is left behind and a new one starts its threads when asked.
    if (Pool* old = the_pool.load()) {
        auto* fresh = new Pool;
        fresh->previous = old;
        the_pool.store(fresh);
    }
}
#endif

Pool& pool() {
    std::call_once(pool_made, [] {
        the_pool.store(new Pool);
#if defined(__linux__)
        pthread_atfork(&before_fork, &after_fork_in_parent, &after_fork_in_child);
#endif
    });
    return *the_pool.load();
}

}  // namespace

void parallel_for(size_t count, size_t chunk, unsigned num_threads, const std::function<void(size_t, size_t)>& body) {
    parallel_for_workers(count, chunk, num_threads, nullptr,
                         [&](unsigned, size_t begin, size_t end) { body(begin, end); });
}

void parallel_for_workers(size_t count, size_t chunk, unsigned num_threads, void (*caller_poll)(),
                          const std::function<void(unsigned, size_t, size_t)>& body) {
    if (count == 0) return;
    chunk = std::max<size_t>(chunk, 1);
    const size_t n_chunks = (count + chunk - 1) / chunk;
    const unsigned wanted = num_threads == 0 ? default_thread_count() : num_threads;
    auto loop = std::make_shared<Loop>();
    loop->count = count;
    loop->chunk = chunk;
    loop->floor = std::max<size_t>(1, chunk / 8);
    loop->seats = static_cast<unsigned>(std::min<size_t>(wanted, n_chunks));
    loop->body = &body;
    if (loop->seats <= 1) {
        loop->work(0, caller_poll);
    } else {
        pool().run(loop, caller_poll);
    }
    // Taken out of the loop first: a pool thread may drop the last reference
    // to the loop later, and must not drop the exception the caller is still
    // handling with it.
    if (std::exception_ptr error = std::move(loop->error)) std::rethrow_exception(error);
}

bool parallel_all_of(size_t count, size_t team_items, const std::function<bool(size_t, size_t)>& test) {
    if (count < std::max<size_t>(team_items, 1)) return test(0, count);
    std::atomic<bool> all{true};
    const unsigned threads = default_thread_count();
    parallel_for(count, balanced_chunk(count, threads, team_items / 4), threads, [&](size_t begin, size_t end) {
        if (all.load(std::memory_order_relaxed) && !test(begin, end)) all.store(false, std::memory_order_relaxed);
    });
    return all.load();
}

size_t balanced_chunk(size_t count, unsigned threads, size_t grain) {
    constexpr size_t kChunksPerThread = 8;
    const size_t even = count / (kChunksPerThread * std::max(1u, threads));
    return std::max({even, grain, size_t{1}});
}

}  // namespace orvik
