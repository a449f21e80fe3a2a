#include "physiology/bindings/formulation_array.h"

#include <gtest/gtest.h>
#include <pybind11/embed.h>

#include <string>

namespace py = pybind11;

namespace {

constexpr const char* kMessage = "formulation must be a contiguous one-dimensional uint8 array";

// Evaluates a Python expression with numpy as np and NoArray, whose
// conversion to an array fails.
py::object eval_with_no_array_class(const std::string& expression) {
    py::dict scope;
    scope["np"] = py::module_::import("numpy");
    py::exec("class NoArray:\n    def __array__(self, *args, **kwargs):\n        raise TypeError('no array')\n", scope);
    return py::eval(expression, scope);
}

TEST(ReadFormulationArray, RefusesAnythingButItsOwnUint8Codes) {
    const char* refused[] = {
        "np.zeros(3)",  // float64
        "np.zeros(3, np.int8)",  // signed
        "np.zeros(3, bool)",  // boolean
        "np.zeros(6, np.uint8)[::2]",  // strided view
        "np.zeros((3, 1), np.uint8)",  // two-dimensional
        "np.zeros(4, np.uint8)",  // wrong length
        "np.zeros(3, np.uint8).astype('>u2')",  // wider, byte-swapped
        "[0, 1, 0]",  // converts to int64
        "None",
        "NoArray()",  // no conversion at all
    };
    for (const char* expression : refused) {
        const py::object obj = eval_with_no_array_class(expression);
        try {
            orvik::read_formulation_array(obj, 3);
            ADD_FAILURE() << expression << " accepted";
        } catch (const py::value_error& e) {
            EXPECT_EQ(std::string(e.what()), kMessage) << expression;
        }
        // A failed conversion leaves no Python error behind.
        EXPECT_FALSE(PyErr_Occurred()) << expression;
        PyErr_Clear();
    }
}

TEST(ReadFormulationArray, ReturnsTheCallersArrayUncopied) {
    const py::object codes = eval_with_no_array_class("np.array([0, 1, 1], np.uint8)");
    const py::array read = orvik::read_formulation_array(codes, 3);
    EXPECT_TRUE(read.is(codes));
    const py::object empty = eval_with_no_array_class("np.zeros(0, np.uint8)");
    EXPECT_TRUE(orvik::read_formulation_array(empty, 0).is(empty));
}

}  // namespace
