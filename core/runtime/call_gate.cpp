/*
 * Admits one thread at a time to a shared object, counting repeated entries by the owner. All
 * gates share one mutex, held only for short looks at their state, while a blocked thread sleeps
 * on its gate's own condition variable. Each hold is stamped with the fork generation, which
 * check_fork compares before the state is relied on for entering.
 */
#include "core/runtime/call_gate.h"

#include <mutex>

#include "core/runtime/blocking_wait.h"
#include "core/runtime/interrupt_poll.h"
#include "core/runtime/process_forks.h"

#if defined(__linux__)
#include <pthread.h>
#endif

namespace orvik {

namespace {

std::mutex& gates_mutex();

#if defined(__linux__)
void lock_gates() { gates_mutex().lock(); }
void unlock_gates() { gates_mutex().unlock(); }
#endif

std::mutex& gates_mutex() {
    static std::mutex* const mutex = [] {
        auto* made = new std::mutex;  // never destroyed: threads may use it while the process exits
#if defined(__linux__)
        // The mutex is taken before the fork and released on both sides, so no other thread can be
        // halfway through changing a gate.
        pthread_atfork(&lock_gates, &unlock_gates, &unlock_gates);
#endif
        return made;
    }();
    return *mutex;
}

}  // namespace

CallGate::~CallGate() {
    // A wait of the parent's is still counted in a forked child's copy.
    if (waiting_ == 0 || waits_generation_ == fork_generation()) delete free_;
}

void CallGate::check_fork() const {
    if (depth_ == 0) return;
    const uint64_t now = fork_generation();
    if (generation_ == now) return;
    if (owner_ != std::this_thread::get_id() || !forked_this_process()) refuse_held_at_fork(what_);
    // Restamping makes this an ordinary hold of the child, so its other threads then wait for it
    // instead of being refused.
    generation_ = now;
}

void CallGate::enter() {
    const std::thread::id self = std::this_thread::get_id();
    {
        std::lock_guard<std::mutex> lock(gates_mutex());
        check_fork();
        if (depth_ == 0 || owner_ == self) {
            if (depth_ == 0) generation_ = fork_generation();
            owner_ = self;
            ++depth_;
            return;
        }
    }
    // The running call may need the interpreter lock to end: wait without it.
    // A Ctrl-C ends the wait, not the running call, which keeps the gate.
    const BlockingWait wait;
    // Declared after `wait`, so the mutex is released before the end hook runs, which may itself
    // block.
    std::unique_lock<std::mutex> lock(gates_mutex());
    if (waiting_ == 0) waits_generation_ = fork_generation();
    ++waiting_;
    try {
        // Both the poll and check_fork can throw here, each with the mutex held, so the count
        // below is restored under it.
        wait_looking_for_interrupt(*free_, lock, [&] {
            check_fork();
            return depth_ == 0;
        });
    } catch (...) {
        --waiting_;
        throw;
    }
    --waiting_;
    owner_ = self;
    depth_ = 1;
    generation_ = fork_generation();
}

bool CallGate::try_enter() {
    const std::thread::id self = std::this_thread::get_id();
    std::lock_guard<std::mutex> lock(gates_mutex());
    check_fork();
    if (depth_ != 0 && owner_ != self) return false;
    if (depth_ == 0) generation_ = fork_generation();
    owner_ = self;
    ++depth_;
    return true;
}

void CallGate::leave() {
    {
        std::lock_guard<std::mutex> lock(gates_mutex());
        if (--depth_ != 0) return;
        owner_ = std::thread::id{};
    }
    // Only the last leave gets here; waking one waiter is enough, since only one can take the
    // gate.
    free_->notify_one();
}

bool CallGate::held_elsewhere() const {
    std::lock_guard<std::mutex> lock(gates_mutex());
    check_fork();
    return depth_ != 0 && owner_ != std::this_thread::get_id();
}

bool CallGate::held_here() const {
    std::lock_guard<std::mutex> lock(gates_mutex());
    return depth_ != 0 && owner_ == std::this_thread::get_id();
}

}  // namespace orvik
