#include "core/bindings/progress.h"

#include <atomic>
#include <csignal>

#include <unistd.h>

#include "core/bindings/python_lock.h"
#include "core/runtime/blocking_wait.h"
#include "core/runtime/interrupt_poll.h"
#include "core/runtime/interrupt_seam.h"

namespace py = pybind11;

namespace orvik::bindings {

namespace {

// The seam of an imported _orvik_interrupt_seam. A module once imported
// stays loaded, so its address is kept; until then each look made holding
// the interpreter lock is one lookup in sys.modules, which imports nothing.
// A look without the lock finds only a kept seam: taking the lock there
// would make a released run wait for the process's other threads at every
// pass. Every released call looks first while it holds the lock
// (note_python_lock_release), so a test's seam is kept by then.
InterruptSeam* find_python_interrupt_seam() {
    static std::atomic<InterruptSeam*> found{nullptr};
    if (InterruptSeam* seam = found.load()) return seam;
    if (!holds_python_lock()) return nullptr;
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

// A run looks for Ctrl-C between passes whose work ran without the lock; a
// look made while holding it tells a test that the call kept it.
void note_look(bool holding_lock) {
    if (!holding_lock) return;
    if (InterruptSeam* seam = find_python_interrupt_seam()) seam->looks_holding_lock.fetch_add(1);
}

// Runs the handlers of pending signals; needs the lock. A call made on
// another thread than the main one sees no signal here: Python runs the
// handlers on the main thread only.
void run_signal_handlers() {
    // PyErr_CheckSignals runs a scheduled collection before the handlers: a
    // finalizer it calls would take the pending KeyboardInterrupt, which
    // Python then drops as unraisable, and the run would go on to its end.
    const int collecting = PyGC_Disable();
    const int raised = PyErr_CheckSignals();
    if (collecting) PyGC_Enable();
    if (raised != 0) throw py::error_already_set();
}

// The seam's armed look, then the handlers; needs the lock.
void look_for_interrupt() {
    if (InterruptSeam* seam = find_python_interrupt_seam(); seam != nullptr && seam->count_poll()) {
        // As a Ctrl-C arriving now: the handler runs below, on the ordinary path.
        PyErr_SetInterruptEx(SIGINT);
    }
    run_signal_handlers();
}

void poll_python_interrupt() {
    note_look(holds_python_lock());
    const PythonLockTake lock;
    look_for_interrupt();
}

// The interpreter's saved thread state of a wait, or null when the waiting
// thread did not hold the lock.
void* begin_blocking_wait() {
    if (!holds_python_lock()) return nullptr;
    PyThreadState* saved = PyEval_SaveThread();
    // Left set after the wait: it stays this thread's own state.
    released_thread_state() = saved;
    return saved;
}

void end_blocking_wait(void* saved) {
    if (saved != nullptr && !python_thread_ending()) take_python_lock(static_cast<PyThreadState*>(saved));
}

}  // namespace

void note_python_lock_release() {
    if (InterruptSeam* seam = find_python_interrupt_seam()) seam->lock_releases.fetch_add(1);
}

void raise_pending_signals() {
    note_look(holds_python_lock());
    const PythonLockTake lock;
    run_signal_handlers();
}

void poll_interrupt_reading_arguments() {
    const PythonLockTake lock;
    look_for_interrupt();
}

void install_interrupt_poll() {
    set_interrupt_seam_finder(&find_python_interrupt_seam);
    set_interrupt_poll(&poll_python_interrupt);
    set_blocking_wait_hooks(&begin_blocking_wait, &end_blocking_wait);
}

PythonProgressCallback::PythonProgressCallback(py::object function)
    : function_(function.release().ptr(), [](PyObject* object) {
          // The last copy may go on a thread that released the lock. At exit
          // taking it would end the thread by unwinding it, which this
          // deleter (noexcept) cannot pass: the object is left to the exit.
          if (object == nullptr || Py_IsFinalizing() || python_thread_ending()) return;
          const PyGILState_STATE state = PyGILState_Ensure();
          Py_DECREF(object);
          PyGILState_Release(state);
      }) {}

void PythonProgressCallback::operator()(int64_t done, int64_t total, float elapsed_ms) const {
    // Ctrl-C between passes: the pending signal's handler runs here and its
    // KeyboardInterrupt ends the run as a raising progress function does.
    raise_pending_signals();
    if (!function_) return;
    const PythonLockTake lock;
    py::handle(function_.get())(py::int_(done), py::int_(total), py::float_(elapsed_ms));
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

namespace {

thread_local bool lock_take_ended_thread = false;

// Marks the thread as ending unless the take it guards returned.
class LockTakeMark {
public:
    LockTakeMark() = default;
    ~LockTakeMark() {
        if (!passed_) lock_take_ended_thread = true;
    }
    LockTakeMark(const LockTakeMark&) = delete;
    LockTakeMark& operator=(const LockTakeMark&) = delete;
    void passed() { passed_ = true; }

private:
    bool passed_ = false;
};

// Python 3.13 ends a daemon thread that asks for the lock while the
// interpreter finalizes by unwinding it, and the destructors on its stack
// would call the Vulkan driver and layers while the exit handlers tear them
// down beside it. Such a thread waits here for the process to end instead,
// as Python 3.14 itself does. The process's first thread, which finalizes,
// takes the lock as before.
void wait_out_finalization() {
    if (!Py_IsFinalizing() || getpid() == gettid()) return;
    wait_for_process_end();
}

}  // namespace

void take_python_lock(PyThreadState* saved) {
    wait_out_finalization();
    LockTakeMark mark;
    PyEval_RestoreThread(saved);
    mark.passed();
}

bool python_thread_ending() { return lock_take_ended_thread; }

PyThreadState*& released_thread_state() {
    thread_local PyThreadState* released = nullptr;
    return released;
}

PythonLockTake::~PythonLockTake() {
    // Python ended the thread inside the scope (its code asked for the lock
    // again at exit): the thread holds nothing to give back, and the scopes
    // further out must leave the lock alone too.
    if (PyThreadState_GetUnchecked() == nullptr) {
        lock_take_ended_thread = true;
        return;
    }
    if (restored_ != nullptr) {
        PyEval_SaveThread();
    } else {
        PyGILState_Release(state_);
    }
    if (back_to_released_work_) enter_released_work();
}

PythonLockTake::PythonLockTake() {
    if (!holds_python_lock()) {
        back_to_released_work_ = leave_released_work();
        wait_out_finalization();
    }
    LockTakeMark mark;
    if (!holds_python_lock() && released_thread_state() != nullptr) {
        restored_ = released_thread_state();
        PyEval_RestoreThread(restored_);
    } else {
        state_ = PyGILState_Ensure();
    }
    mark.passed();
}

}  // namespace orvik::bindings
