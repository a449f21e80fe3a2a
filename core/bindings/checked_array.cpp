#include "core/bindings/checked_array.h"

#include "core/checked_size.h"

#include <cstdint>
#include <stdexcept>
#include <string>

namespace orvik::bindings {

namespace py = pybind11;

namespace {

// True when every value of a real array is a finite whole number within range.
bool holds_integers_in(const py::object& numpy, const py::object& array, const ElementRange& range) {
    if (array.attr("size").cast<py::ssize_t>() == 0) return true;
    const std::string kind = array.attr("dtype").attr("kind").cast<std::string>();
    if (kind == "b") return true;
    if (kind == "f") {
        if (!numpy.attr("all")(numpy.attr("isfinite")(array)).cast<bool>()) return false;
        if (!numpy.attr("array_equal")(array, numpy.attr("floor")(array)).cast<bool>()) return false;
    } else {
        // An integer dtype inside the range needs no look at the values.
        const py::object info = numpy.attr("iinfo")(array.attr("dtype"));
        if (py::object(info.attr("min")) >= py::int_(range.lowest) &&
            py::object(info.attr("max")) <= py::int_(range.highest)) {
            return true;
        }
    }
    // Compared as Python numbers: exact for every integer type.
    return numpy.attr("min")(array).attr("item")() >= py::int_(range.lowest) &&
           numpy.attr("max")(array).attr("item")() <= py::int_(range.highest);
}

}  // namespace

void require_native_array_size(py::handle array) {
    const auto size = array.attr("size").cast<std::uint64_t>();
    if (size > kNativeDeviceIndexLimit) {
        throw std::invalid_argument("array argument of " + std::to_string(size) +
                                    " elements exceeds native device indexing");
    }
}

py::object lossless_array_source(py::handle src, bool convert, const ElementRange& range) {
    if (!src) return {};
    const py::object numpy = py::module_::import("numpy");
    py::object array;
    if (py::isinstance<py::array>(src)) {
        array = py::reinterpret_borrow<py::object>(src);
    } else {
        if (!convert) return {};
        try {
            array = numpy.attr("asarray")(src);
        } catch (py::error_already_set& error) {
            // NumPy's refusals (a ragged list, a bad __array_interface__, an
            // __array__ returning no array) are these; anything else (a
            // Ctrl-C or MemoryError meanwhile, an __array__'s own exception)
            // is the caller's to see.
            if (!error.matches(PyExc_TypeError) && !error.matches(PyExc_ValueError)) throw;
            return {};
        }
    }
    require_native_array_size(array);
    const std::string kind = array.attr("dtype").attr("kind").cast<std::string>();
    const bool real = kind == "b" || kind == "i" || kind == "u" || kind == "f";
    if (!real) return {};
    if (range.integral && !holds_integers_in(numpy, array, range)) return {};
    if (!array.attr("flags").attr("aligned").cast<bool>()) array = array.attr("copy")();
    return array;
}

}  // namespace orvik::bindings
