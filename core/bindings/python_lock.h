// The interpreter lock around native work. A call converts its arguments
// while holding the lock, runs its native work without it, so that the
// process's other Python threads (a second simulation, a notebook, a Dask
// worker's event loop) run meanwhile, and takes it back to build its result.
// Inside the work the lock is taken back only briefly: for the progress
// function and the look for Ctrl-C (core/bindings/progress.h), a diagnostic
// line, or an array the run allocates for its result.
//
// A daemon thread's released work stops at the module's exit handler
// (core/bindings/exit_gate.h), and one that asks for the lock once the
// interpreter finalizes waits there for the process to end
// (take_python_lock, PythonLockTake).
// Python 3.13 itself would end it by unwinding it
// (core/runtime/process_forks.h), which it still may when finalizing begins
// during the take. That unwinding must leave the module untouched: taking
// the lock in its way would start a second one, and a noexcept frame would
// end the process. So the takes here note a take that ends the thread, and
// the scopes the unwinding then passes leave the lock alone.
#pragma once

#include <Python.h>

#include <utility>

#include "core/bindings/exit_gate.h"

namespace orvik::bindings {

// Takes the lock back after a release (PyEval_RestoreThread); not noexcept:
// at exit it may end the thread by unwinding it.
void take_python_lock(PyThreadState* saved);

// Whether a take of the lock on this thread is ending it (the unwinding is
// passing): the lock must then be left alone.
bool python_thread_ending();

// Whether this thread holds the lock. Not PyGILState_Check: once the
// interpreter has been finalized that answers yes on every thread, and a
// daemon thread still in a run, which holds nothing, would touch the dead
// interpreter's objects.
inline bool holds_python_lock() { return PyThreadState_GetUnchecked() != nullptr; }

// The thread state this thread saved when it released the lock for its
// native work, or null. The lock is taken back with it as Python's own
// released sections do (PyEval_RestoreThread); PyGILState_Ensure would read
// a finalized runtime.
PyThreadState*& released_thread_state();

// Holds the lock for its scope, from any thread: through the thread's
// released state when it has one, else PyGILState_Ensure.
class PythonLockTake {
public:
    PythonLockTake();
    ~PythonLockTake();
    PythonLockTake(const PythonLockTake&) = delete;
    PythonLockTake& operator=(const PythonLockTake&) = delete;

private:
    PyThreadState* restored_ = nullptr;
    PyGILState_STATE state_ = PyGILState_UNLOCKED;
    bool back_to_released_work_ = false;
};

// Releases the interpreter lock for its scope when this thread holds it
// (nothing otherwise, so scopes nest).
class PythonLockRelease {
public:
    PythonLockRelease() : saved_(holds_python_lock() ? PyEval_SaveThread() : nullptr), outer_(released_thread_state()) {
        if (saved_ != nullptr) {
            released_thread_state() = saved_;
            enter_released_work();
        }
    }
    ~PythonLockRelease() noexcept(false) {
        released_thread_state() = outer_;
        if (saved_ == nullptr) return;
        leave_released_work();
        if (!python_thread_ending()) take_python_lock(saved_);
    }
    PythonLockRelease(const PythonLockRelease&) = delete;
    PythonLockRelease& operator=(const PythonLockRelease&) = delete;

private:
    PyThreadState* saved_;
    PyThreadState* outer_;
};

// Counts a release in a test's interrupt seam, when one is loaded.
void note_python_lock_release();

// Returns work() run with the interpreter lock released. The work must touch
// no Python object except through the callbacks above, which take the lock
// themselves; an exception it throws leaves with the lock held again.
template <class Work>
decltype(auto) without_python_lock(Work&& work) {
    note_python_lock_release();
    const PythonLockRelease release;
    return std::forward<Work>(work)();
}

// `work` as a function object whose every call runs without the interpreter
// lock (a hook a shared body calls between its Python steps).
template <class Work>
auto releasing(Work work) {
    return [work = std::move(work)](auto&&... args) -> decltype(auto) {
        return without_python_lock([&]() -> decltype(auto) { return work(std::forward<decltype(args)>(args)...); });
    };
}

}  // namespace orvik::bindings
