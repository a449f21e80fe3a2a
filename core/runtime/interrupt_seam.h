// A test's hold on the interrupt path of every module: which look for Ctrl-C
// makes one, how many looks and passes a run made, and how small its passes
// are. The record lives in the test-only module _orvik_interrupt_seam, which
// publishes its address in a capsule; a module reaches it through the finder
// its Python glue installs, only while that module is imported, so runs
// outside tests pay nothing.
#pragma once

#include <atomic>
#include <cstdint>

namespace orvik {

struct InterruptSeam {
    // The look for Ctrl-C (counted in polls, from 1) that makes a pending
    // Ctrl-C: 0 for none.
    std::atomic<std::int64_t> interrupt_at_poll{0};
    // Looks for Ctrl-C made since the last reset.
    std::atomic<std::int64_t> polls{0};
    // Passes started since the last reset, and those started after the armed
    // look had made its Ctrl-C (a run that ends at once starts none).
    std::atomic<std::int64_t> passes_started{0};
    std::atomic<std::int64_t> passes_after_interrupt{0};
    // When positive, every pass runs this many units (fewer where the loop's
    // cap or the rest is smaller) instead of the sizer's choice.
    std::atomic<std::int64_t> forced_pass_units{0};
    std::atomic<bool> interrupted{false};
    // Times a call released the interpreter lock for its native work, and
    // looks for Ctrl-C made while the calling thread still held it (a run
    // whose work between looks kept the lock).
    std::atomic<std::int64_t> lock_releases{0};
    std::atomic<std::int64_t> looks_holding_lock{0};

    // Counts one look for Ctrl-C; true when it is the armed one.
    bool count_poll() {
        const std::int64_t poll = polls.fetch_add(1) + 1;
        if (poll != interrupt_at_poll.load()) return false;
        interrupted.store(true);
        return true;
    }

    void count_pass_start() {
        passes_started.fetch_add(1);
        if (interrupted.load()) passes_after_interrupt.fetch_add(1);
    }

    void reset() {
        interrupt_at_poll.store(0);
        polls.store(0);
        passes_started.store(0);
        passes_after_interrupt.store(0);
        forced_pass_units.store(0);
        interrupted.store(false);
        lock_releases.store(0);
        looks_holding_lock.store(0);
    }
};

// The test module, and the name of its capsule attribute holding the
// record's address (a changed layout changes the name).
inline constexpr const char* kInterruptSeamModule = "_orvik_interrupt_seam";
inline constexpr const char* kInterruptSeamAttribute = "_seam";
inline constexpr const char* kInterruptSeamCapsule = "orvik.InterruptSeam.2";

// Returns the seam, or null when no test armed one.
using InterruptSeamFinder = InterruptSeam* (*)();

// Installs the finder of every later look (null: none). Set once, when the
// module is loaded.
void set_interrupt_seam_finder(InterruptSeamFinder finder);

// The seam, or null (no finder, or no test module). Only on the thread that
// runs the call, as the interrupt poll.
InterruptSeam* find_interrupt_seam();

}  // namespace orvik
