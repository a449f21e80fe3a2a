#include "core/bindings/progress.h"

#include <atomic>
#include <csignal>

#include "core/runtime/interrupt_poll.h"
#include "core/runtime/interrupt_seam.h"

namespace py = pybind11;

namespace orvik::bindings {

namespace {

// The seam of an imported _orvik_interrupt_seam. A module once imported
// stays loaded, so its address is kept; until then each look is one lookup
// in sys.modules, which imports nothing.
InterruptSeam* find_python_interrupt_seam() {
    static std::atomic<InterruptSeam*> found{nullptr};
    if (InterruptSeam* seam = found.load()) return seam;
    py::gil_scoped_acquire gil;
    static PyObject* const name = PyUnicode_InternFromString(kInterruptSeamModule);
    PyObject* module = PyImport_GetModule(name);
    if (module == nullptr) {
        PyErr_Clear();
        return nullptr;
    }
    PyObject* capsule = PyObject_GetAttrString(module, kInterruptSeamAttribute);
    Py_DECREF(module);
    InterruptSeam* seam = nullptr;
    if (capsule != nullptr) {
        seam = static_cast<InterruptSeam*>(PyCapsule_GetPointer(capsule, kInterruptSeamCapsule));
        Py_DECREF(capsule);
    }
    if (seam == nullptr) PyErr_Clear();
    found.store(seam);
    return seam;
}

void poll_python_interrupt() {
    py::gil_scoped_acquire gil;
    if (InterruptSeam* seam = find_python_interrupt_seam(); seam != nullptr && seam->count_poll()) {
        // As a Ctrl-C arriving now: the handler runs below, on the ordinary path.
        PyErr_SetInterruptEx(SIGINT);
    }
    raise_pending_signals();
}

}  // namespace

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

void install_interrupt_poll() {
    set_interrupt_seam_finder(&find_python_interrupt_seam);
    set_interrupt_poll(&poll_python_interrupt);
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
