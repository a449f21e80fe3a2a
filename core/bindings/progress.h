// Python side of the progress report and the payload envelope that every
// backend's simulation bindings share.
#pragma once

#include "core/bindings/execution_dict.h"
#include "core/progress_callback.h"

#include <pybind11/pybind11.h>

namespace orvik::bindings {

// The function object inside a ProgressCallback made from a Python object.
// Copies share the reference; every copy must be made, called and dropped on
// a thread that can take the interpreter lock.
class PythonProgressCallback {
public:
    explicit PythonProgressCallback(pybind11::object function) : function_(std::move(function)) {}
    // Runs the handlers of pending signals, then calls the object (when not
    // null) with (done, total, elapsed_ms) and discards its return; a Python
    // exception (KeyboardInterrupt from Ctrl-C included) leaves as
    // pybind11::error_already_set.
    void operator()(int64_t done, int64_t total, float elapsed_ms) const;

private:
    pybind11::object function_;
};

// Lets the interpreter's other threads run for a moment, then runs the
// handlers of pending Python signals on this thread (taking the interpreter
// lock); the exception one raises (KeyboardInterrupt for Ctrl-C) leaves as
// pybind11::error_already_set.
void raise_pending_signals();

// Installs the module's interrupt poll (core/runtime/interrupt_poll.h): the
// handlers of pending signals, as raise_pending_signals, and the finder of a
// test's interrupt seam, whose armed look makes a pending Ctrl-C first.
void install_interrupt_poll();

// Returns a callback that calls progress (which is not checked for being
// callable before its first call); for None one that only looks for pending
// signals, so that every long run can be interrupted.
ProgressCallback make_progress_callback(const pybind11::object& progress);

// Returns {"payload": payload, "_execution": the record's dictionary}, keys
// in that order. Needs the interpreter lock.
pybind11::dict make_payload_result(pybind11::object payload, const ExecutionRecord& record);

}  // namespace orvik::bindings
