// The interrupt poll every backend's long runs share: the Python module
// installs a function that raises on a pending Ctrl-C, and runs call it
// between passes so that the exception ends the run.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace orvik {

// Looks for a request to end the run (the Python module's: a pending
// Ctrl-C) and throws to end it.
using InterruptPoll = void (*)();

// Installs the poll of every later run (null: none). Set once, when the
// module is loaded.
void set_interrupt_poll(InterruptPoll poll);

// Calls the installed poll now (nothing when none is installed).
void poll_for_interrupt();

// For work that runs in passes outside a run frame (device dispatches,
// parallel loops, passes of a process): polls on the calling thread, at most
// every 100 ms, and throws to end the call. Call it between passes or
// chunks, never on a worker thread. While a test's interrupt seam is found
// (core/runtime/interrupt_seam.h) it polls at every call, so that the armed
// look falls on a known boundary whatever the machine's speed.
void poll_interrupt_between_passes();

// How often a wait for another thread (wait_looking_for_interrupt) looks
// for Ctrl-C.
inline constexpr std::chrono::milliseconds kWaitLookInterval{100};

// Waits on `changed` until ready() holds (checked under `lock`, which the
// caller holds), looking for Ctrl-C (poll_for_interrupt) every
// kWaitLookInterval with `lock` released, so that the thread it waits for
// goes on meanwhile. What the poll throws ends the wait with `lock` held
// again and nothing of the awaited state taken. For a wait that may last
// as long as another caller's whole run.
template <class Ready>
void wait_looking_for_interrupt(std::condition_variable& changed, std::unique_lock<std::mutex>& lock, Ready&& ready) {
    while (!changed.wait_for(lock, kWaitLookInterval, ready)) {
        lock.unlock();
        try {
            poll_for_interrupt();
        } catch (...) {
            lock.lock();
            throw;
        }
        lock.lock();
    }
}

// Bytes of one chunk of a set-up copy (run_in_chunks): milliseconds, even
// where the first touch of fresh pages is slow.
inline constexpr std::int64_t kChunkBytes = std::int64_t{1} << 22;

// Calls body(first, count) over [0, total) in order, in chunks of at most
// `chunk` units (a few milliseconds of work), with a look for Ctrl-C between
// them as between passes: for the set-up of a run before its first pass.
// The chunks are not passes: the interrupt seam neither sizes nor counts
// them, so a look during the set-up ends a run that started no pass.
template <class Body>
void run_in_chunks(std::int64_t total, std::int64_t chunk, Body&& body) {
    chunk = std::max<std::int64_t>(1, chunk);
    for (std::int64_t first = 0; first < total; first += chunk) {
        if (first > 0) poll_interrupt_between_passes();
        body(first, std::min(chunk, total - first));
    }
}

}  // namespace orvik
