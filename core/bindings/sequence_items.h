// The items of a sequence argument as the readers walk them: each item owned
// (a NumPy array hands out new row and scalar objects that nothing else
// holds) and taken from iteration, never from what __len__ claims.
// SequenceArgument is a std::vector argument read that way.
#pragma once

#include "core/bindings/checked_array.h"

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <type_traits>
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

namespace orvik::bindings {

// A std::vector<T> argument whose items are taken from iteration: the binding
// library's own list conversion reserves what __len__ claims (10^9 items
// behind a sequence of three) and reads a complex array's items with a
// warning, dropping their imaginary part. A NumPy array of numbers passes
// the checks of the array readers instead (size guard; complex, object,
// string and date arrays refused).
template <class T>
struct SequenceArgument : std::vector<T> {};

}  // namespace orvik::bindings

namespace pybind11::detail {

template <class T>
struct type_caster<orvik::bindings::SequenceArgument<T>> {
    using Value = orvik::bindings::SequenceArgument<T>;
    // The signature names the plain list type, as before.
    PYBIND11_TYPE_CASTER(Value, make_caster<std::vector<T>>::name);

    bool load(handle src, bool convert) {
        if (!isinstance<sequence>(src) || isinstance<bytes>(src) || isinstance<str>(src)) return false;
        if constexpr (std::is_arithmetic_v<T>) {
            if (isinstance<array>(src) &&
                !orvik::bindings::lossless_array_source(src, convert, orvik::bindings::element_range<T>())) {
                return false;
            }
        }
        value.clear();
        for (const object& item : orvik::bindings::sequence_items(src)) {
            make_caster<T> caster;
            if (!caster.load(item, convert)) return false;
            value.push_back(cast_op<T&&>(std::move(caster)));
        }
        return true;
    }
};

}  // namespace pybind11::detail
