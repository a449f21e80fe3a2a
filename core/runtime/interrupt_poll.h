// The interrupt poll every backend's long runs share: the Python module
// installs a function that raises on a pending Ctrl-C, and runs call it
// between passes so that the exception ends the run.
#pragma once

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

}  // namespace orvik
