// The interpreter lock around native work. A call converts its arguments
// while holding the lock, runs its native work without it, so that the
// process's other Python threads (a second simulation, a notebook, a Dask
// worker's event loop) run meanwhile, and takes it back to build its result.
// Inside the work the lock is taken back only briefly: for the progress
// function and the look for Ctrl-C (core/bindings/progress.h), a diagnostic
// line, or an array the run allocates for its result.
//
// At exit Python 3.13 ends a daemon thread that asks for the lock by
// unwinding it (core/runtime/process_forks.h). That unwinding must leave the
// module untouched: taking the lock in its way would start a second one, and
// a noexcept frame would end the process. So the lock is taken here
// (PythonLockTake, take_python_lock), which notes a take that ends the
// thread, and the scopes the unwinding then passes leave the lock alone.
#pragma once

#include <Python.h>

#include <utility>

namespace orvik::bindings {

// Takes the lock back after a release (PyEval_RestoreThread); not noexcept:
// at exit it may end the thread by unwinding it.
void take_python_lock(PyThreadState* saved);

// Whether a take of the lock on this thread is ending it (the unwinding is
// passing): the lock must then be left alone.
bool python_thread_ending();

// Holds the lock for its scope (PyGILState_Ensure), from any thread.
class PythonLockTake {
public:
    PythonLockTake();
    ~PythonLockTake();
    PythonLockTake(const PythonLockTake&) = delete;
    PythonLockTake& operator=(const PythonLockTake&) = delete;

private:
    PyGILState_STATE state_;
};

// Releases the interpreter lock for its scope when this thread holds it
// (nothing otherwise, so scopes nest).
class PythonLockRelease {
public:
    PythonLockRelease() : saved_(PyGILState_Check() ? PyEval_SaveThread() : nullptr) {}
    ~PythonLockRelease() noexcept(false) {
        if (saved_ != nullptr && !python_thread_ending()) take_python_lock(saved_);
    }
    PythonLockRelease(const PythonLockRelease&) = delete;
    PythonLockRelease& operator=(const PythonLockRelease&) = delete;

private:
    PyThreadState* saved_;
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
