#include "core/bindings/python_stdout.h"

#include <Python.h>

#include "core/bindings/python_lock.h"

#include <cstdio>

namespace orvik::bindings {

void write_python_stdout(const std::string& text) {
    // The caller's thread, which released the lock for its run, takes it
    // back to write; the run's worker threads have no Python thread state.
    if (holds_python_lock() || PyGILState_GetThisThreadState() != nullptr) {
        const PythonLockTake lock;
        PySys_FormatStdout("%s", text.c_str());
        return;
    }
    std::fputs(text.c_str(), stdout);
    std::fflush(stdout);
}

}  // namespace orvik::bindings
