// _orvik_interrupt_seam: arms the interrupt path of _trace_cpu, _trace_vk and
// _trace_nv from Python tests. Each module finds the record through the
// capsule `_seam` once this module is imported, so the modules themselves
// carry no test hook. Written on Python's C API: a handful of counters need
// none of pybind11, whose inline machinery would cost the build more than
// every line here.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>

#include "core/runtime/interrupt_seam.h"

namespace {

orvik::InterruptSeam seam;

// The one integer argument named `name`, as an int64 that is >= 0; false
// with the Python error set otherwise (a bool or a non-integer is a
// TypeError, a negative value a ValueError).
bool non_negative_argument(PyObject* args, PyObject* kwargs, const char* name, std::int64_t* out) {
    char* keywords[] = {const_cast<char*>(name), nullptr};
    PyObject* value = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O", keywords, &value)) return false;
    if (PyBool_Check(value) || !PyLong_Check(value)) {
        PyErr_Format(PyExc_TypeError, "%s must be an int, not %s", name, Py_TYPE(value)->tp_name);
        return false;
    }
    const long long n = PyLong_AsLongLong(value);
    if (n == -1 && PyErr_Occurred()) return false;
    if (n < 0) {
        PyErr_Format(PyExc_ValueError, "%s must be >= 0", name);
        return false;
    }
    *out = n;
    return true;
}

PyObject* interrupt_at_poll(PyObject*, PyObject* args, PyObject* kwargs) {
    std::int64_t k = 0;
    if (!non_negative_argument(args, kwargs, "k", &k)) return nullptr;
    seam.interrupted.store(false);
    seam.interrupt_at_poll.store(k == 0 ? 0 : seam.polls.load() + k);
    Py_RETURN_NONE;
}

PyObject* force_pass_units(PyObject*, PyObject* args, PyObject* kwargs) {
    std::int64_t n = 0;
    if (!non_negative_argument(args, kwargs, "n", &n)) return nullptr;
    seam.forced_pass_units.store(n);
    Py_RETURN_NONE;
}

template <std::atomic<std::int64_t> orvik::InterruptSeam::* count>
PyObject* read_count(PyObject*, PyObject*) {
    return PyLong_FromLongLong((seam.*count).load());
}

PyObject* reset(PyObject*, PyObject*) {
    seam.reset();
    Py_RETURN_NONE;
}

PyMethodDef methods[] = {
    {"interrupt_at_poll", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&interrupt_at_poll)),
     METH_VARARGS | METH_KEYWORDS,
     "interrupt_at_poll(k)\n--\n\nThe k-th look for Ctrl-C from now on (1: the next) makes a pending Ctrl-C; 0 "
     "disarms."},
    {"polls", &read_count<&orvik::InterruptSeam::polls>, METH_NOARGS, "Looks for Ctrl-C since the last reset."},
    {"passes_started", &read_count<&orvik::InterruptSeam::passes_started>, METH_NOARGS,
     "Passes started since the last reset."},
    {"passes_after_interrupt", &read_count<&orvik::InterruptSeam::passes_after_interrupt>, METH_NOARGS,
     "Passes started after the armed look made its Ctrl-C."},
    {"force_pass_units", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&force_pass_units)),
     METH_VARARGS | METH_KEYWORDS,
     "force_pass_units(n)\n--\n\nEvery pass runs n units (fewer where the loop's cap or the rest is smaller); 0: "
     "sized by time."},
    {"lock_releases", &read_count<&orvik::InterruptSeam::lock_releases>, METH_NOARGS,
     "Times a call released the interpreter lock for its native work since the last reset."},
    {"looks_holding_lock", &read_count<&orvik::InterruptSeam::looks_holding_lock>, METH_NOARGS,
     "Looks for Ctrl-C (and progress reports) made while the calling thread held the interpreter lock."},
    {"reset", &reset, METH_NOARGS, "Disarms, unforces and zeroes the counts."},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef module = {PyModuleDef_HEAD_INIT, "_orvik_interrupt_seam", nullptr, -1, methods};

}  // namespace

PyMODINIT_FUNC PyInit__orvik_interrupt_seam() {
    PyObject* m = PyModule_Create(&module);
    if (m == nullptr) return nullptr;
    PyObject* capsule = PyCapsule_New(&seam, orvik::kInterruptSeamCapsule, nullptr);
    if (capsule == nullptr || PyModule_AddObject(m, orvik::kInterruptSeamAttribute, capsule) < 0) {
        Py_XDECREF(capsule);
        Py_DECREF(m);
        return nullptr;
    }
    return m;
}
