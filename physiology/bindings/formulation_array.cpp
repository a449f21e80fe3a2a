#include "physiology/bindings/formulation_array.h"

#include "core/bindings/checked_array.h"

namespace orvik {

pybind11::array read_formulation_array(pybind11::handle obj, std::uint64_t expected_count) {
    // An array as it is; anything else as NumPy reads it, without a cast:
    // null for an object that converts to no array at all, while what else
    // the conversion raises (a Ctrl-C) leaves as it is.
    const auto codes = pybind11::reinterpret_borrow<pybind11::array>(
        pybind11::isinstance<pybind11::array>(obj)
            ? pybind11::reinterpret_borrow<pybind11::object>(obj)
            : bindings::lossless_array_source(obj, true, bindings::ElementRange{}));
    if (!codes || codes.ndim() != 1 || codes.dtype().num() != pybind11::dtype::of<std::uint8_t>().num() ||
        !(codes.flags() & pybind11::array::c_style) || static_cast<std::uint64_t>(codes.size()) != expected_count) {
        throw pybind11::value_error("formulation must be a contiguous one-dimensional uint8 array");
    }
    return codes;
}

}  // namespace orvik
