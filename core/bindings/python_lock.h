// The interpreter lock around native work. A call converts its arguments
// while holding the lock, runs its native work without it, so that the
// process's other Python threads (a second simulation, a notebook, a Dask
// worker's event loop) run meanwhile, and takes it back to build its result.
// Inside the work the lock is taken back only briefly: for the progress
// function and the look for Ctrl-C (core/bindings/progress.h), a diagnostic
// line, or an array the run allocates for its result.
#pragma once

#include <Python.h>

#include <utility>

namespace orvik::bindings {

// Releases the interpreter lock for its scope when this thread holds it
// (nothing otherwise, so scopes nest).
class PythonLockRelease {
public:
    PythonLockRelease() : saved_(PyGILState_Check() ? PyEval_SaveThread() : nullptr) {}
    ~PythonLockRelease() {
        if (saved_ != nullptr) PyEval_RestoreThread(saved_);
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
