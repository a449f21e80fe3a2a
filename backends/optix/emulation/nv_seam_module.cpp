// _orvik_nv_seam: the failure seams of the emulated device, for tests only;
// it shares the emulated device with the _trace_nv beside it. Written on
// Python's C API: arming seams and reading counters need none of pybind11,
// whose inline machinery would cost the build more than every line here.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <exception>
#include <stdexcept>
#include <string>
#include <vector>

#include "backends/optix/emulation/seam.h"

namespace {

using namespace orvik::emulation;

// A Python int (not a bool) that fits an int, or false with a TypeError or
// OverflowError set.
bool int_value(PyObject* value, const char* name, int* out) {
    // A Python bool is a subclass of int, so without the first test True would pass as 1.
    if (PyBool_Check(value) || !PyLong_Check(value)) {
        PyErr_Format(PyExc_TypeError, "%s must be an int, not %s", name, Py_TYPE(value)->tp_name);
        return false;
    }
    // PyLong_AsLong returns -1 both for the number -1 and for a failure, so a pending error is
    // what tells them apart.
    const long n = PyLong_AsLong(value);
    if (n == -1 && PyErr_Occurred()) return false;
    // A long may be 64 bits wide: 2147483648 converts above without an error and is caught here,
    // before the cast could change its value. Where long is 32 bits, PyLong_AsLong has already
    // raised the OverflowError.
    if (n < INT32_MIN || n > INT32_MAX) {
        PyErr_Format(PyExc_OverflowError, "%s does not fit an int", name);
        return false;
    }
    *out = static_cast<int>(n);
    return true;
}

// Copies a Python str into out as UTF-8, or returns false with an error set. out is not touched on
// failure.
bool str_value(PyObject* value, const char* name, std::string* out) {
    Py_ssize_t size = 0;
    // The UTF-8 buffer belongs to the str object, so it is copied below rather than kept.
    const char* text = PyUnicode_Check(value) ? PyUnicode_AsUTF8AndSize(value, &size) : nullptr;
    if (text == nullptr) {
        // text is null for two reasons: value is no str, with no error pending yet, or its UTF-8
        // encoding failed, as with a lone surrogate. The second has set its own error, which is
        // kept.
        if (!PyErr_Occurred()) PyErr_Format(PyExc_TypeError, "%s must be a str, not %s", name, Py_TYPE(value)->tp_name);
        return false;
    }
    // The explicit size keeps NUL characters inside the text; assigning from the pointer alone
    // would stop at the first.
    out->assign(text, static_cast<std::size_t>(size));
    return true;
}

// Runs a seam call; its std::invalid_argument becomes a ValueError, any
// other exception a RuntimeError.
template <class Call>
PyObject* guarded(Call&& call) {
    // A C++ exception must not unwind into the interpreter's C frames. Each handler sets a Python
    // error, since returning null without one is itself an error to Python.
    try {
        return call();
    } catch (const std::invalid_argument& e) {
        PyErr_SetString(PyExc_ValueError, e.what());
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    } catch (...) {
        PyErr_SetString(PyExc_RuntimeError, "unknown C++ exception");
    }
    return nullptr;
}

// Returns a new reference to None; as a function it gives the lambdas below a PyObject* return
// type.
PyObject* none() { Py_RETURN_NONE; }

// Both arguments are parsed as borrowed objects and converted by the helpers above, so type errors
// name the argument. Nothing is armed unless both conversions succeed.
PyObject* fail_next_py(PyObject*, PyObject* args, PyObject* kwargs) {
    char* keywords[] = {const_cast<char*>("kind"), const_cast<char*>("after"), nullptr};
    PyObject* kind_object = nullptr;
    PyObject* after_object = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|O", keywords, &kind_object, &after_object)) return nullptr;
    std::string kind;
    int after = 0;
    if (!str_value(kind_object, "kind", &kind)) return nullptr;
    // A null after_object means the argument was left out and after stays 0. An explicit None is
    // not null and raises the TypeError.
    if (after_object != nullptr && !int_value(after_object, "after", &after)) return nullptr;
    return guarded([&] {
        fail_next(kind, after);
        return none();
    });
}

// Same steps as fail_next_py, with an int first. Only the fit in an int is checked here; the byte
// goes to the seam as given.
PyObject* fill_next_memset_py(PyObject*, PyObject* args, PyObject* kwargs) {
    char* keywords[] = {const_cast<char*>("byte"), const_cast<char*>("after"), nullptr};
    PyObject* byte_object = nullptr;
    PyObject* after_object = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|O", keywords, &byte_object, &after_object)) return nullptr;
    int byte = 0;
    int after = 0;
    if (!int_value(byte_object, "byte", &byte)) return nullptr;
    if (after_object != nullptr && !int_value(after_object, "after", &after)) return nullptr;
    return guarded([&] {
        fill_next_memset(byte, after);
        return none();
    });
}

// The only argument is optional, so a bare call passes after = 0.
PyObject* fail_next_region_query_py(PyObject*, PyObject* args, PyObject* kwargs) {
    char* keywords[] = {const_cast<char*>("after"), nullptr};
    PyObject* after_object = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|O", keywords, &after_object)) return nullptr;
    int after = 0;
    if (after_object != nullptr && !int_value(after_object, "after", &after)) return nullptr;
    return guarded([&] {
        fail_next_region_query(after);
        return none();
    });
}

// An int is the driver's table-query result; a str one of the driver states.
PyObject* set_driver_py(PyObject*, PyObject* args, PyObject* kwargs) {
    char* keywords[] = {const_cast<char*>("state"), nullptr};
    PyObject* state = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O", keywords, &state)) return nullptr;
    // True and False skip this branch, fail the str test below too, and so end in the TypeError
    // that names bool.
    if (PyLong_Check(state) && !PyBool_Check(state)) {
        int result = 0;
        if (!int_value(state, "state", &result)) return nullptr;
        return guarded([&] {
            set_driver_result(result);
            return none();
        });
    }
    if (!PyUnicode_Check(state)) {
        PyErr_Format(PyExc_TypeError, "state must be an int or a str, not %s", Py_TYPE(state)->tp_name);
        return nullptr;
    }
    std::string text;
    if (!str_value(state, "state", &text)) return nullptr;
    return guarded([&] {
        set_driver(text);
        return none();
    });
}

PyObject* reset_py(PyObject*, PyObject*) {
    return guarded([] {
        reset();
        return none();
    });
}

PyObject* live_allocations_py(PyObject*, PyObject*) {
    // The K format reads an unsigned long long from a variable argument list, where nothing
    // converts the type, hence the casts.
    const auto [count, bytes] = live_allocations();
    return Py_BuildValue("(KK)", static_cast<unsigned long long>(count), static_cast<unsigned long long>(bytes));
}

PyObject* live_modules_py(PyObject*, PyObject*) { return PyLong_FromUnsignedLongLong(live_modules()); }

PyObject* scene_launch_params_py(PyObject*, PyObject* args, PyObject* kwargs) {
    char* keywords[] = {const_cast<char*>("scene"), nullptr};
    PyObject* scene = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O", keywords, &scene)) return nullptr;
    // The reader is null until something has registered it. Testing it here gives a Python error
    // instead of a call through a null pointer.
    const SceneLaunchParamsReader reader = scene_launch_params_reader();
    if (reader == nullptr) {
        PyErr_SetString(PyExc_RuntimeError, "scene_launch_params: import _trace_nv first");
        return nullptr;
    }
    return guarded([&]() -> PyObject* {
        const std::vector<std::uint8_t> bytes = reader(scene);
        // PyBytes copies the data, so the vector can go at the end of the lambda.
        return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(bytes.data()),
                                         static_cast<Py_ssize_t>(bytes.size()));
    });
}

// Sets d[key] = value (a new reference, stolen); false with the error set.
bool set_item(PyObject* d, const char* key, PyObject* value) {
    // Accepting null lets callers pass a constructor's result straight in; its error is already
    // set.
    if (value == nullptr) return false;
    // The dict takes its own reference, so the one received is dropped whether or not the
    // insertion worked.
    const int status = PyDict_SetItemString(d, key, value);
    Py_DECREF(value);
    return status == 0;
}

PyObject* live_optix_objects_py(PyObject*, PyObject*) {
    const OptixObjects o = live_optix_objects();
    PyObject* out = PyDict_New();
    // The conditions stop at the first failure, and Py_XDECREF copes with out being null, so one
    // exit serves each failing step.
    if (out == nullptr || !set_item(out, "modules", PyLong_FromUnsignedLongLong(o.modules)) ||
        !set_item(out, "groups", PyLong_FromUnsignedLongLong(o.groups)) ||
        !set_item(out, "pipelines", PyLong_FromUnsignedLongLong(o.pipelines))) {
        Py_XDECREF(out);
        return nullptr;
    }
    return out;
}

PyObject* string_list(const std::vector<std::string>& items) {
    // The slots of a presized list start as null, and PyList_SET_ITEM steals the item put there.
    // Dropping a half-filled list after a failure is allowed and frees the items already stored.
    PyObject* out = PyList_New(static_cast<Py_ssize_t>(items.size()));
    if (out == nullptr) return nullptr;
    for (std::size_t i = 0; i < items.size(); ++i) {
        PyObject* item = PyUnicode_FromStringAndSize(items[i].data(), static_cast<Py_ssize_t>(items[i].size()));
        if (item == nullptr) {
            Py_DECREF(out);
            return nullptr;
        }
        PyList_SET_ITEM(out, static_cast<Py_ssize_t>(i), item);
    }
    return out;
}

PyObject* pipeline_creations_py(PyObject*, PyObject*) {
    PyObject* out = PyList_New(0);
    if (out == nullptr) return nullptr;
    for (const PipelineCreation& made : pipeline_creations()) {
        PyObject* row = PyDict_New();
        // PyList_Append takes its own reference, unlike PyList_SET_ITEM, so row is released on the
        // success path as well as on failure.
        if (row == nullptr || !set_item(row, "groups", string_list(made.groups)) ||
            !set_item(row, "continuation_stack", PyLong_FromUnsignedLong(made.continuation_stack)) ||
            !set_item(row, "trace_stack", PyLong_FromUnsignedLongLong(made.trace_stack)) ||
            PyList_Append(out, row) < 0) {
            Py_XDECREF(row);
            Py_DECREF(out);
            return nullptr;
        }
        Py_DECREF(row);
    }
    return out;
}

PyObject* count_dict(const std::vector<std::pair<std::string, std::uint64_t>>& counts) {
    PyObject* out = PyDict_New();
    if (out == nullptr) return nullptr;
    for (const auto& [kind, calls] : counts) {
        // A kind that came twice would keep the later count, since the insertion replaces the
        // earlier value.
        if (!set_item(out, kind.c_str(), PyLong_FromUnsignedLongLong(calls))) {
            Py_DECREF(out);
            return nullptr;
        }
    }
    return out;
}

PyObject* counters_py(PyObject*, PyObject*) { return count_dict(counters()); }

PyObject* calls_without_current_device_py(PyObject*, PyObject*) { return count_dict(calls_without_current_device()); }

// Python stores handlers of both shapes as PyCFunction and picks the real signature from the METH_
// flags. The step through void (*)() keeps compilers from warning about mismatched function types.
template <class F>
PyCFunction with_keywords(F* f) {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f));
}

// The flags must match each handler: METH_KEYWORDS makes Python pass three arguments, METH_NOARGS
// two. The null row ends the table.
PyMethodDef methods[] = {
    {"fail_next", with_keywords(&fail_next_py), METH_VARARGS | METH_KEYWORDS, "fail_next(kind, after=0)"},
    {"fill_next_memset", with_keywords(&fill_next_memset_py), METH_VARARGS | METH_KEYWORDS,
     "fill_next_memset(byte, after=0)"},
    {"fail_next_region_query", with_keywords(&fail_next_region_query_py), METH_VARARGS | METH_KEYWORDS,
     "fail_next_region_query(after=0)"},
    {"set_driver", with_keywords(&set_driver_py), METH_VARARGS | METH_KEYWORDS, "set_driver(state)"},
    {"reset", &reset_py, METH_NOARGS, "reset()"},
    {"live_allocations", &live_allocations_py, METH_NOARGS, "live_allocations() -> (count, bytes)"},
    {"live_modules", &live_modules_py, METH_NOARGS, "live_modules()"},
    {"scene_launch_params", with_keywords(&scene_launch_params_py), METH_VARARGS | METH_KEYWORDS,
     "scene_launch_params(scene) -> bytes"},
    {"live_optix_objects", &live_optix_objects_py, METH_NOARGS, "live_optix_objects()"},
    {"pipeline_creations", &pipeline_creations_py, METH_NOARGS, "pipeline_creations()"},
    {"counters", &counters_py, METH_NOARGS, "counters()"},
    {"calls_without_current_device", &calls_without_current_device_py, METH_NOARGS, "calls_without_current_device()"},
    {nullptr, nullptr, 0, nullptr},
};

// The size of -1 says that the module keeps its state in globals and has no per-interpreter state.
PyModuleDef module = {PyModuleDef_HEAD_INIT, "_orvik_nv_seam", nullptr, -1, methods};

}  // namespace

// The import system looks for PyInit_ followed by the module name, so the two must change
// together.
PyMODINIT_FUNC PyInit__orvik_nv_seam() { return PyModule_Create(&module); }
