#include "physiology/bindings/formulation_array.h"

namespace orvik {

pybind11::array read_formulation_array(pybind11::handle obj, std::uint64_t expected_count) {
    // ensure() keeps the element type, returns an existing array as it is and
    // clears the error of an object that converts to no array at all.
    pybind11::array codes = pybind11::array::ensure(obj);
    if (!codes || codes.ndim() != 1 || codes.dtype().num() != pybind11::dtype::of<std::uint8_t>().num() ||
        !(codes.flags() & pybind11::array::c_style) || static_cast<std::uint64_t>(codes.size()) != expected_count) {
        throw pybind11::value_error("formulation must be a contiguous one-dimensional uint8 array");
    }
    return codes;
}

}  // namespace orvik
