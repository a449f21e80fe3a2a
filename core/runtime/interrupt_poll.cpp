/*
 * Holds the installed interrupt poll and limits how often passes call it.
 */
#include "core/runtime/interrupt_poll.h"

#include "core/runtime/interrupt_seam.h"

#include <atomic>
#include <chrono>

namespace orvik {

namespace {

std::atomic<InterruptPoll> interrupt_poll{nullptr};

}  // namespace

void set_interrupt_poll(InterruptPoll poll) { interrupt_poll.store(poll); }

void poll_for_interrupt() {
    if (const InterruptPoll poll = interrupt_poll.load()) poll();
}

void poll_interrupt_between_passes() {
    // Kept per thread, so one caller's recent poll does not delay another's.
    thread_local std::chrono::steady_clock::time_point next_poll{};
    const auto now = std::chrono::steady_clock::now();
    if (now < next_poll && find_interrupt_seam() == nullptr) return;
    // Set before polling, so a poll that throws still starts the interval.
    next_poll = now + std::chrono::milliseconds(100);
    poll_for_interrupt();
}

}  // namespace orvik
