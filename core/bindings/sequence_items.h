// The items of a sequence argument as the readers walk them: each item owned
// (a NumPy array hands out new row and scalar objects that nothing else
// holds) and taken from iteration, never from what __len__ claims.
#pragma once

#include "core/bindings/checked_array.h"

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <vector>

namespace orvik::bindings {

// The items that iterating src yields, in order; the iteration's own error
// (TypeError for a non-iterable) otherwise. A NumPy array passes the size
// guard of the array readers first (a zero-stride view claims any length).
inline std::vector<pybind11::object> sequence_items(pybind11::handle src) {
    if (pybind11::isinstance<pybind11::array>(src)) require_native_array_size(src);
    std::vector<pybind11::object> items;
    for (const pybind11::handle item : pybind11::iter(src))
        items.push_back(pybind11::reinterpret_borrow<pybind11::object>(item));
    return items;
}

}  // namespace orvik::bindings
