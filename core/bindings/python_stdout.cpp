#include "core/bindings/python_stdout.h"

#include <Python.h>

#include <cstdio>

namespace orvik::bindings {

void write_python_stdout(const std::string& text) {
    if (PyGILState_Check()) {
        PySys_FormatStdout("%s", text.c_str());
        return;
    }
    std::fputs(text.c_str(), stdout);
    std::fflush(stdout);
}

}  // namespace orvik::bindings
