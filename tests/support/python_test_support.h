// Helpers of the tests that read Python objects made by the bindings.
#pragma once

#include "tests/support/expect_error.h"

#include <pybind11/eval.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <functional>
#include <string>
#include <vector>

namespace orvik::test {

// The keys of d in insertion order.
inline std::vector<std::string> keys_of(const pybind11::dict& d) {
    std::vector<std::string> keys;
    for (const auto& item : d) keys.push_back(item.first.cast<std::string>());
    return keys;
}

// The value of a Python expression, with NumPy bound as np.
inline pybind11::object numpy_eval(const char* expression) {
    pybind11::dict scope;
    scope["np"] = pybind11::module_::import("numpy");
    return pybind11::eval(expression, scope);
}

// The text of the exception f throws, or "" when it throws none.
inline std::string message_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

inline std::vector<pybind11::ssize_t> shape_of(const pybind11::array& a) { return {a.shape(), a.shape() + a.ndim()}; }

// outcome() that also names the binding layer's errors: the type name of a
// Python exception (such as "KeyError"), "type: <message>" or "cast".
inline std::string python_outcome(const std::function<void()>& f) {
    std::string binding_error;
    const std::string native = outcome([&] {
        try {
            f();
        } catch (const pybind11::error_already_set& e) {
            binding_error = pybind11::cast<std::string>(e.type().attr("__name__"));
        } catch (const pybind11::type_error& e) {
            binding_error = std::string("type: ") + e.what();
        } catch (const pybind11::cast_error&) {
            binding_error = "cast";
        }
    });
    return binding_error.empty() ? native : binding_error;
}

}  // namespace orvik::test
