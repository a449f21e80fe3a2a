#include "core/bindings/progress.h"

namespace py = pybind11;

namespace orvik::bindings {

void raise_pending_signals() {
    // The run keeps the interpreter lock from entry to return: other Python
    // threads wait for it, and a signal is handled here on the caller's thread.
    py::gil_scoped_acquire gil;
    // PyErr_CheckSignals runs a scheduled collection before the handlers: a
    // finalizer it calls would take the pending KeyboardInterrupt, which
    // Python then drops as unraisable, and the run would go on to its end.
    const int collecting = PyGC_Disable();
    const int raised = PyErr_CheckSignals();
    if (collecting) PyGC_Enable();
    if (raised != 0) throw py::error_already_set();
}

void PythonProgressCallback::operator()(int64_t done, int64_t total, float elapsed_ms) const {
    // Ctrl-C between passes: the pending signal's handler runs here and its
    // KeyboardInterrupt ends the run as a raising progress function does.
    raise_pending_signals();
    // Re-entrant on the caller's thread, which already holds the lock.
    py::gil_scoped_acquire gil;
    if (function_) function_(py::int_(done), py::int_(total), py::float_(elapsed_ms));
}

ProgressCallback make_progress_callback(const py::object& progress) {
    return PythonProgressCallback(progress.is_none() ? py::object() : progress);
}

py::dict make_payload_result(py::object payload, const ExecutionRecord& record) {
    py::dict result;
    result["payload"] = std::move(payload);
    result["_execution"] = make_execution_dict(record);
    return result;
}

}  // namespace orvik::bindings
