// GoogleTest entry point with one embedded interpreter for the whole run.
// Started on Python's C API as pybind11's scoped_interpreter starts it (the
// signal handlers installed, the working folder first on sys.path), so that
// this unit compiles none of pybind11; the tests' own pybind11 code finds the
// running interpreter.
#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <gtest/gtest.h>

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    Py_InitializeEx(1);
    if (PyRun_SimpleString("import sys; sys.path.insert(0, '')") != 0) return 1;
    const int status = RUN_ALL_TESTS();
    return Py_FinalizeEx() < 0 ? 1 : status;
}
