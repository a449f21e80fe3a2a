// Python side of the progress report and the payload envelope that every
// backend's simulation bindings share.
#pragma once

#include "core/bindings/execution_dict.h"
#include "core/progress_callback.h"

#include <pybind11/pybind11.h>

#include <memory>

namespace orvik::bindings {

// The function object inside a ProgressCallback made from a Python object.
// Copies share one reference without touching Python's count, so a run may
// copy and drop them while it holds no interpreter lock; the call takes it.
class PythonProgressCallback {
public:
    explicit PythonProgressCallback(pybind11::object function);
    // Runs the handlers of pending signals, then calls the object (when not
    // null) with (done, total, elapsed_ms) and discards its return; a Python
    // exception (KeyboardInterrupt from Ctrl-C included) leaves as
    // pybind11::error_already_set.
    void operator()(int64_t done, int64_t total, float elapsed_ms) const;

private:
    std::shared_ptr<PyObject> function_;
};

// Runs the handlers of pending Python signals on this thread, taking the
// interpreter lock when the run released it (the main thread's only: Python
// delivers signals there); the exception one raises (KeyboardInterrupt for
// Ctrl-C) leaves as pybind11::error_already_set.
void raise_pending_signals();

// The look for Ctrl-C of a binding that reads a Python argument item by item
// (which it does holding the lock): the handlers of pending signals, and a
// test's interrupt seam, whose armed look makes a pending Ctrl-C first, as a
// run's look between passes. Not counted as a look that kept the lock: the
// reading needs it.
void poll_interrupt_reading_arguments();

// Installs the module's interrupt poll (core/runtime/interrupt_poll.h): the
// handlers of pending signals, as raise_pending_signals, and the finder of a
// test's interrupt seam, whose armed look makes a pending Ctrl-C first; and
// the hooks that release the interpreter lock while a call waits for another
// thread's (core/runtime/blocking_wait.h).
void install_interrupt_poll();

// Returns a callback that calls progress (which is not checked for being
// callable before its first call); for None one that only looks for pending
// signals, so that every long run can be interrupted.
ProgressCallback make_progress_callback(const pybind11::object& progress);

// Returns {"payload": payload, "_execution": the record's dictionary}, keys
// in that order. Needs the interpreter lock.
pybind11::dict make_payload_result(pybind11::object payload, const ExecutionRecord& record);

}  // namespace orvik::bindings
