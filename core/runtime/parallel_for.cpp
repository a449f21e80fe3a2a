#include "core/runtime/parallel_for.h"

#include "core/runtime/process_forks.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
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

// The CPUs a caller may run on, which the team threads working for it adopt:
// the threads live for the process, and a caller whose mask was narrowed
// since they started (os.sched_setaffinity between calls) must not have its
// work spread over CPUs it gave up.
struct CpuMask {
#if defined(__linux__)
    cpu_set_t set{};
    bool known = false;
#endif
};

CpuMask callers_mask() {
    CpuMask mask;
#if defined(__linux__)
    mask.known = sched_getaffinity(0, sizeof mask.set, &mask.set) == 0;
#endif
    return mask;
}

#if defined(__linux__)
// The mask this team thread runs on, once it adopted one.
thread_local CpuMask thread_mask;
#endif

// Moves this team thread onto the CPUs of `mask` unless it runs there already.
void adopt_mask(const CpuMask& mask) {
#if defined(__linux__)
    if (!mask.known || (thread_mask.known && CPU_EQUAL(&thread_mask.set, &mask.set))) return;
    // A mask the system refuses leaves the thread where it was, still right.
    if (pthread_setaffinity_np(pthread_self(), sizeof mask.set, &mask.set) == 0) thread_mask = mask;
#else
    (void)mask;
#endif
}

// One call of parallel_for_workers. Shared by the caller and the pool
// threads that join it: a pool thread may still hold it after the call
// returned, but then touches nothing of the caller's.
struct Loop {
    size_t count = 0;
    size_t chunk = 1;
    size_t floor = 1;  // the least claim, near the end
    unsigned seats = 1;
    const Body* body = nullptr;
    CpuMask mask;
    uint64_t generation = fork_generation();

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

    // Runs claims on seat `seat` until none is left. A thread that is ending
    // stops the hand-out and leaves; its claim counts as finished.
    void work(unsigned seat, void (*poll)()) {
        for (;;) {
            if (poll != nullptr && !failed.load(std::memory_order_relaxed)) {
                try {
                    poll();
                } catch (const ThreadExitUnwind&) {
                    failed.store(true);
                    throw;
                } catch (...) {
                    fail(std::current_exception());
                }
                // A child forked by the poll (a signal handler's) has none of
                // the other seats' threads: the caller refuses the loop.
                if (fork_generation() != generation) {
                    failed.store(true);
                    return;
                }
            }
            size_t begin = 0;
            size_t end = 0;
            if (!claim(begin, end)) return;
            if (!failed.load(std::memory_order_relaxed)) {
                try {
                    (*body)(seat, begin, end);
                } catch (const ThreadExitUnwind&) {
                    failed.store(true);
                    finish(end - begin);
                    throw;
                } catch (...) {
                    fail(std::current_exception());
                }
            }
            finish(end - begin);
        }
    }

    // Waits until every claim has finished.
    void wait_finished() {
        std::unique_lock<std::mutex> lock(mutex);
        all_finished.wait(lock, [&] { return done; });
    }
};

// One call of run_team: each member a thread of its own until it returns.
struct Team {
    unsigned members = 0;
    const std::function<void(unsigned)>* member = nullptr;
    CpuMask mask;
    uint64_t generation = fork_generation();
    unsigned taken = 0;  // members handed to threads; under the pool's mutex

    std::mutex mutex;
    std::condition_variable all_finished;
    unsigned finished = 0;
    std::exception_ptr error;

    void run(unsigned m) {
        std::exception_ptr failure;
        try {
            (*member)(m);
        } catch (const ThreadExitUnwind&) {
            end_member(std::make_exception_ptr(std::runtime_error("a team thread ended during its run")));
            throw;
        } catch (...) {
            failure = std::current_exception();
        }
        end_member(std::move(failure));
    }

    void end_member(std::exception_ptr failure) {
        std::lock_guard<std::mutex> lock(mutex);
        if (failure && !error) error = std::move(failure);
        if (++finished == members) all_finished.notify_all();
    }

    void wait_finished() {
        std::unique_lock<std::mutex> lock(mutex);
        all_finished.wait(lock, [&] { return finished == members; });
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
            // Fewer threads than asked for still finish the work.
            start_threads(unclaimed_members_ + loop->seats - 1);
        }
        wake_.notify_all();
        try {
            loop->work(0, poll);
        } catch (const ThreadExitUnwind&) {
            // The body lives on this thread's stack.
            leave(loop);
            loop->wait_finished();
            throw;
        }
        leave(loop);
        // The seats of the parent's other threads never finish in a child.
        refuse_run_across_fork(loop->generation);
        loop->wait_finished();
    }

    void run_team(const std::shared_ptr<Team>& team, const std::function<void()>& on_caller) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // Every member needs a thread of its own (members may wait on
            // each other), and waiting threads take members before any loop
            // seat: enough of them must wait for every member posted.
            unclaimed_members_ += team->members;
            if (!start_threads(unclaimed_members_) && !start_member_threads(unclaimed_members_)) {
                unclaimed_members_ -= team->members;
                throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                                        "no threads to start a team of " + std::to_string(team->members));
            }
            teams_.push_back(team);
        }
        wake_.notify_all();
        std::exception_ptr caller_error;
        try {
            on_caller();
        } catch (const ThreadExitUnwind&) {
            // The members use this thread's stack; on_caller stopped them.
            team->wait_finished();
            throw;
        } catch (...) {
            caller_error = std::current_exception();
        }
        // The members were the parent's threads in a child forked meanwhile.
        if (fork_generation() != team->generation) {
            if (caller_error) std::rethrow_exception(caller_error);
            refuse_run_across_fork(team->generation);
        }
        team->wait_finished();
        if (caller_error) std::rethrow_exception(caller_error);
        if (team->error) std::rethrow_exception(team->error);
    }

    // Held across a fork, so that the child's copy is consistent.
    void lock() { mutex_.lock(); }
    void unlock() { mutex_.unlock(); }

    // The pool a fork's child left behind, kept reachable.
    Pool* previous = nullptr;

private:
    void leave(const std::shared_ptr<Loop>& loop) {
        std::lock_guard<std::mutex> lock(mutex_);
        std::erase(loops_, loop);
    }

    static constexpr unsigned kMaxThreads = 1024;

    // Starts threads until `waiting` wait for work or are starting; returns
    // whether they do. Under mutex_.
    bool start_threads(unsigned waiting) {
        while (idle_ + starting_ < waiting && threads_ < kMaxThreads) {
            try {
                std::thread(&Pool::serve, this).detach();
            } catch (const std::system_error&) {
                return false;
            }
            ++threads_;
            ++starting_;
        }
        return idle_ + starting_ >= waiting;
    }

    // Past the pool's size (many wide calls at once) members still get
    // threads of their own, which end with their member, as every team's
    // did before there was a pool. Under mutex_.
    bool start_member_threads(unsigned waiting) {
        while (idle_ + starting_ < waiting) {
            try {
                std::thread(&Pool::serve_one_member, this).detach();
            } catch (const std::system_error&) {
                return false;
            }
            ++starting_;
        }
        return true;
    }

    // Takes the next member of the oldest team with one left. Under `lock`,
    // which it releases while the member runs; false when none is left.
    bool run_next_member(std::unique_lock<std::mutex>& lock) {
        if (teams_.empty()) return false;
        std::shared_ptr<Team> team = teams_.front();
        const unsigned member = team->taken++;
        --unclaimed_members_;
        if (team->taken == team->members) teams_.erase(teams_.begin());
        lock.unlock();
        adopt_mask(team->mask);
        team->run(member);
        team.reset();
        lock.lock();
        return true;
    }

    void serve_one_member() {
        std::unique_lock<std::mutex> lock(mutex_);
        --starting_;
        run_next_member(lock);
    }

    void serve() {
        std::unique_lock<std::mutex> lock(mutex_);
        --starting_;
        for (;;) {
            if (run_next_member(lock)) continue;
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
            adopt_mask(loop->mask);
            loop->work(seat, nullptr);
            loop.reset();
            lock.lock();
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::vector<std::shared_ptr<Loop>> loops_;
    std::vector<std::shared_ptr<Team>> teams_;  // with members not yet taken
    unsigned unclaimed_members_ = 0;            // of teams_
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
        // A call forked inside (from its progress function) still leaves it.
        old->unlock();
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
        loop->mask = callers_mask();
        pool().run(loop, caller_poll);
    }
    // Taken out of the loop first: a pool thread may drop the last reference
    // to the loop later, and must not drop the exception the caller is still
    // handling with it.
    if (std::exception_ptr error = std::move(loop->error)) std::rethrow_exception(error);
}

void run_team(unsigned members, const std::function<void(unsigned member)>& member,
              const std::function<void()>& on_caller) {
    if (members == 0) {
        on_caller();
        return;
    }
    auto team = std::make_shared<Team>();
    team->members = members;
    team->member = &member;
    team->mask = callers_mask();
    pool().run_team(team, on_caller);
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

// The forks seen from this process (core/runtime/process_forks.h): the
// pool above and every run, gate and lock that records them.
namespace {

std::atomic<uint64_t> forks_seen{0};
std::atomic<std::thread::id> thread_that_forked{};

#if defined(__linux__)
void count_fork_in_child() {
    thread_that_forked.store(std::this_thread::get_id());
    forks_seen.fetch_add(1);
}
#endif

}  // namespace

uint64_t fork_generation() {
#if defined(__linux__)
    // Nothing can be held across a fork before the first question.
    static const bool counting = pthread_atfork(nullptr, nullptr, &count_fork_in_child) == 0;
    (void)counting;
#endif
    return forks_seen.load();
}

bool forked_this_process() { return fork_generation() != 0 && thread_that_forked.load() == std::this_thread::get_id(); }

void refuse_held_at_fork(const std::string& what) {
    throw ForkedAwayError(what +
                          " was in use by another thread when the process forked; that thread does not exist in "
                          "this process: make it anew here, or fork while no call runs on it");
}

void refuse_run_across_fork(uint64_t run_generation) {
    if (fork_generation() == run_generation) return;
    throw ForkedAwayError(
        "the run was under way when the process forked; its worker threads do not exist in this process: start "
        "it anew here (a child forked in a progress function must not return into the run)");
}

}  // namespace orvik
