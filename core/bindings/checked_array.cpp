#include "core/bindings/checked_array.h"

#include <cstdint>
#include <string>

namespace orvik::bindings {

namespace py = pybind11;

namespace {

// True when every value of a real array is a finite whole number within int32.
bool holds_int32_values(const py::object& numpy, const py::object& array) {
    if (array.attr("size").cast<py::ssize_t>() == 0) return true;
    if (array.attr("dtype").attr("kind").cast<std::string>() == "f") {
        if (!numpy.attr("all")(numpy.attr("isfinite")(array)).cast<bool>()) return false;
        if (!numpy.attr("array_equal")(array, numpy.attr("floor")(array)).cast<bool>()) return false;
    }
    // Compared as Python numbers: exact for every integer type.
    return numpy.attr("min")(array).attr("item")() >= py::int_(INT32_MIN) &&
           numpy.attr("max")(array).attr("item")() <= py::int_(INT32_MAX);
}

}  // namespace

py::object lossless_array_source(py::handle src, bool convert, bool integral) {
    if (!src) return {};
    try {
        const py::object numpy = py::module_::import("numpy");
        py::object array;
        if (py::isinstance<py::array>(src)) {
            array = py::reinterpret_borrow<py::object>(src);
        } else {
            if (!convert) return {};
            array = numpy.attr("asarray")(src);
        }
        const std::string kind = array.attr("dtype").attr("kind").cast<std::string>();
        const bool real = kind == "b" || kind == "i" || kind == "u" || kind == "f";
        if (!real) return {};
        // Integers and booleans up to 32 bits always fit; wider ones, and
        // floats, are checked value by value.
        const auto itemsize = array.attr("dtype").attr("itemsize").cast<int>();
        const bool narrow = kind == "b" || (kind == "i" && itemsize <= 4) || (kind == "u" && itemsize <= 2);
        if (integral && !narrow && !holds_int32_values(numpy, array)) return {};
        if (!array.attr("flags").attr("aligned").cast<bool>()) array = array.attr("copy")();
        return array;
    } catch (py::error_already_set&) {
        return {};
    }
}

}  // namespace orvik::bindings
