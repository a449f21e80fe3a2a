// The items of a sequence argument as the readers walk them: each item owned
// (a NumPy array hands out new row and scalar objects that nothing else
// holds) and taken from iteration, never from what __len__ claims.
// SequenceArgument is a std::vector argument read that way.
#pragma once

#include "core/bindings/checked_array.h"
#include "core/bindings/progress.h"

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <type_traits>
#include <utility>
#include <vector>

namespace orvik::bindings {

// Items read between two looks for Ctrl-C: a few milliseconds of reading,
// so that a sequence of 10^8 items (a zero-stride view claims any length)
// ends at Ctrl-C, not once it is read.
inline constexpr std::int64_t kSequenceItemsPerLook = std::int64_t{1} << 16;

// Calls each(item) for the items that iterating src yields, in order, each
// held while it runs, until each returns false; returns whether every item
// was taken. Looks for Ctrl-C every kSequenceItemsPerLook items (its
// KeyboardInterrupt leaves as pybind11::error_already_set); the iteration's
// own error (TypeError for a non-iterable) leaves as it is. A NumPy array
// passes the size guard of the array readers first.
template <class Each>
bool for_each_sequence_item(pybind11::handle src, Each&& each) {
    if (pybind11::isinstance<pybind11::array>(src)) require_native_array_size(src);
    std::int64_t taken = 0;
    for (const pybind11::handle item : pybind11::iter(src)) {
        if (++taken % kSequenceItemsPerLook == 0) poll_interrupt_reading_arguments();
        if (!each(pybind11::reinterpret_borrow<pybind11::object>(item))) return false;
    }
    return true;
}

// The items that iterating src yields, in order, as for_each_sequence_item
// takes them.
inline std::vector<pybind11::object> sequence_items(pybind11::handle src) {
    std::vector<pybind11::object> items;
    for_each_sequence_item(src, [&](pybind11::object item) {
        items.push_back(std::move(item));
        return true;
    });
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
        return orvik::bindings::for_each_sequence_item(src, [&](const object& item) {
            make_caster<T> caster;
            if (!caster.load(item, convert)) return false;
            value.push_back(cast_op<T&&>(std::move(caster)));
            return true;
        });
    }
};

}  // namespace pybind11::detail
