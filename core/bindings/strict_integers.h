// Integer arguments take Python ints and objects with __index__ only.
// pybind11's own caster, when conversion is allowed, falls back to int() for
// any other number, so np.float32(4.9) would arrive as 4; refusing it here
// makes that a TypeError like a Python float. Every translation unit that
// includes pybind11 sees this header first (the build force-includes it),
// so the casters below are the only ones for these types.
#pragma once

#include <pybind11/pybind11.h>

#include <limits>
#include <type_traits>

namespace orvik::bindings {

template <typename T>
class StrictIntegerCaster {
public:
    bool load(pybind11::handle src, bool /*convert*/) {
        if (!src) return false;
        PyObject* object = src.ptr();
        if (PyFloat_Check(object) || !(PyLong_Check(object) || PyIndex_Check(object))) return false;
        const pybind11::object index = pybind11::reinterpret_steal<pybind11::object>(PyNumber_Index(object));
        if (!index) {
            // An __index__ that raises anything but a refusal (a Ctrl-C in
            // it) keeps its exception.
            if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw pybind11::error_already_set();
            PyErr_Clear();
            return false;
        }
        if constexpr (std::is_signed_v<T>) {
            int overflow = 0;
            const long long v = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
            if (overflow != 0 || (v == -1 && PyErr_Occurred() != nullptr)) {
                PyErr_Clear();
                return false;
            }
            if (v < std::numeric_limits<T>::min() || v > std::numeric_limits<T>::max()) return false;
            value = static_cast<T>(v);
        } else {
            const unsigned long long v = PyLong_AsUnsignedLongLong(index.ptr());
            if (PyErr_Occurred() != nullptr) {
                PyErr_Clear();
                return false;
            }
            if (v > std::numeric_limits<T>::max()) return false;
            value = static_cast<T>(v);
        }
        return true;
    }

    static pybind11::handle cast(T src, pybind11::return_value_policy /*policy*/, pybind11::handle /*parent*/) {
        if constexpr (std::is_signed_v<T>) {
            return PyLong_FromLongLong(static_cast<long long>(src));
        } else {
            return PyLong_FromUnsignedLongLong(static_cast<unsigned long long>(src));
        }
    }

    PYBIND11_TYPE_CASTER(T, pybind11::detail::io_name("typing.SupportsInt | typing.SupportsIndex", "int"));
};

}  // namespace orvik::bindings

namespace pybind11::detail {

template <>
class type_caster<short> : public orvik::bindings::StrictIntegerCaster<short> {};
template <>
class type_caster<unsigned short> : public orvik::bindings::StrictIntegerCaster<unsigned short> {};
template <>
class type_caster<int> : public orvik::bindings::StrictIntegerCaster<int> {};
template <>
class type_caster<unsigned int> : public orvik::bindings::StrictIntegerCaster<unsigned int> {};
template <>
class type_caster<long> : public orvik::bindings::StrictIntegerCaster<long> {};
template <>
class type_caster<unsigned long> : public orvik::bindings::StrictIntegerCaster<unsigned long> {};
template <>
class type_caster<long long> : public orvik::bindings::StrictIntegerCaster<long long> {};
template <>
class type_caster<unsigned long long> : public orvik::bindings::StrictIntegerCaster<unsigned long long> {};

}  // namespace pybind11::detail
