// One value of a request dictionary, read the same way by every request
// reader: a missing key is the mapping's KeyError, a value that does not
// convert a TypeError naming the key, or `name` where the caller knows it
// better (a nested key: "scanner.pulse_rate"); the binding library's own
// cast error names neither the key nor what it needed.
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <string_view>
#include <type_traits>

namespace orvik::bindings {

// True for a NumPy boolean scalar (numpy.bool_).
inline bool is_numpy_bool(pybind11::handle value) {
    const pybind11::handle type = reinterpret_cast<PyObject*>(Py_TYPE(value.ptr()));
    return pybind11::str(type.attr("__module__")).cast<std::string>() == "numpy" &&
           pybind11::str(type.attr("__name__")).cast<std::string>().starts_with("bool");
}

template <class T>
T request_value(pybind11::handle mapping, const char* key, std::string_view name = {}) {
    const std::string named(name.empty() ? std::string_view(key) : name);
    const pybind11::object value = mapping[key];
    if constexpr (std::is_same_v<T, bool>) {
        // The truth of any other object (2, "no", an array) is no flag.
        if (PyBool_Check(value.ptr()) || is_numpy_bool(value)) return value.cast<bool>();
        if (PyLong_Check(value.ptr())) {
            if (value.equal(pybind11::int_(0))) return false;
            if (value.equal(pybind11::int_(1))) return true;
        }
        throw pybind11::type_error(named + " must be a bool");
    }
    try {
        return pybind11::cast<T>(value);
    } catch (const pybind11::cast_error&) {
        std::string expected = "of another type";
        if constexpr (std::is_same_v<T, bool>) {
            expected = "a bool";
        } else if constexpr (std::is_integral_v<T>) {
            expected = std::is_signed_v<T> ? "an integer in range" : "a non-negative integer in range";
        } else if constexpr (std::is_floating_point_v<T>) {
            expected = "a real number";
        } else if constexpr (std::is_same_v<T, std::string>) {
            expected = "a string";
        }
        throw pybind11::type_error(named + " must be " + expected);
    }
}

}  // namespace orvik::bindings
