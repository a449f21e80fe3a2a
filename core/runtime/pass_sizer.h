// Long loops run in passes with a look for Ctrl-C between them. A pass of
// fixed work takes a tenth of a second on an idle machine and seconds on a
// loaded one, so the passes are sized by time instead: each from the rate
// the passes before it ran at.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>

#include "core/runtime/interrupt_poll.h"

namespace orvik {

struct InterruptSeam;

// The wall time a pass aims at: Ctrl-C ends a run about this soon.
inline constexpr double kPassSeconds = 0.1;

// Sizes the passes of one loop, in the loop's units (samples, rays,
// candidates, items). The first pass is `first` units (1 unless the loop
// knows its rate); each later one is what the previous pass's rate fills
// kPassSeconds with, at most four times the previous and never more than
// `cap` (the loop's largest pass: what its buffers hold, or the launch size a
// device runs without stalling). A test's interrupt seam may force a fixed
// size and counts each pass start. Make and use it on the thread that runs
// the call.
class PassSizer {
public:
    explicit PassSizer(std::int64_t cap, std::int64_t first = 1);

    // The units of the pass that starts now, when `remaining` (> 0) are
    // left: 1 .. min(cap, remaining).
    std::int64_t next_pass(std::int64_t remaining);

private:
    std::int64_t cap_;
    std::int64_t first_;
    std::int64_t last_units_ = 0;
    std::chrono::steady_clock::time_point last_start_{};
    InterruptSeam* seam_;
};

// The first pass of a device loop whose largest pass is `cap` units: a
// sixteenth of it (milliseconds on an idle machine), so that a short call
// stays one launch or dispatch and a long one soon reaches its rate.
inline std::int64_t device_first_pass(std::int64_t cap) { return std::max<std::int64_t>(1, cap / 16); }

// The most photons of a device photon run's first pass, before the sizer
// has a time to go by: a photon's walk is up to milliseconds of a loaded
// machine's share, so a sixteenth of a batch (a hundred thousand photons)
// could keep a Ctrl-C waiting for seconds; four passes later the sizer has
// grown them to the rate.
inline constexpr std::int64_t kFirstPhotonPass = 1024;

// The first pass of a device photon run whose batches hold `batch` photons.
inline std::int64_t photon_first_pass(std::int64_t batch) {
    return std::min(device_first_pass(batch), kFirstPhotonPass);
}

// Calls pass(first, count) over [0, total) in order, in passes sized by a
// PassSizer(cap, first_pass), and looks for Ctrl-C between passes (the poll
// throws to end the run). A pass must treat `first` as the global index of
// its first unit, so that the results do not depend on how the run is split.
template <class Pass>
void run_in_passes(std::int64_t total, std::int64_t cap, Pass&& pass, std::int64_t first_pass = 1) {
    PassSizer sizer(cap, first_pass);
    for (std::int64_t first = 0; first < total;) {
        if (first > 0) poll_interrupt_between_passes();
        const std::int64_t count = sizer.next_pass(total - first);
        pass(first, count);
        first += count;
    }
}

// Calls pass(first, count) over [0, total) as run_in_passes does, with
// passes of at most `batch` units that never cross a multiple of it, and
// batch_done(end) once the passes reach the end of each batch (the last one
// too, however short): for runs whose batches are fixed (what a progress
// report or a launch count says) while a batch may be seconds of work.
template <class Pass, class BatchDone>
void run_batches_in_passes(std::int64_t total, std::int64_t batch, Pass&& pass, BatchDone&& batch_done,
                           std::int64_t first_pass = 1) {
    batch = std::max<std::int64_t>(1, batch);
    PassSizer sizer(batch, first_pass);
    for (std::int64_t first = 0; first < total;) {
        if (first > 0) poll_interrupt_between_passes();
        const std::int64_t batch_end = std::min(total, (first / batch + 1) * batch);
        const std::int64_t count = sizer.next_pass(batch_end - first);
        pass(first, count);
        first += count;
        if (first == batch_end) batch_done(first);
    }
}

}  // namespace orvik
