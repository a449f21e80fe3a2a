// The typed NumPy arguments of the bindings: pybind11's array_t with a
// stricter conversion, written once for every binding.
//
// Like array_t with forcecast, anything NumPy converts is accepted and forced
// to the element type, except what would lose data silently: complex, object
// (None reads as NaN), string, date and void arrays are refused, and so are,
// for integer elements, values that are fractional, non-finite or outside
// the element type (an int64 index 2^32 + 2 would wrap to 2). A refusal is
// the binding library's TypeError for incompatible arguments, raised before
// the body runs. Unaligned arrays are copied, never read in place.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <type_traits>

namespace orvik::bindings {

template <class T, int Flags>
class CheckedArray : public pybind11::array_t<T, Flags> {
public:
    using pybind11::array_t<T, Flags>::array_t;
    CheckedArray() = default;
};

// Returns src as an aligned NumPy array whose values convert to the element
// type without loss (integral: int32 elements), or a null object when they
// do not (no Python error is left set). Without `convert` only an ndarray is
// taken.
pybind11::object lossless_array_source(pybind11::handle src, bool convert, bool integral);

}  // namespace orvik::bindings

namespace pybind11::detail {

template <class T, int Flags>
struct pyobject_caster<orvik::bindings::CheckedArray<T, Flags>> {
    using Checked = orvik::bindings::CheckedArray<T, Flags>;
    using Plain = array_t<T, Flags>;
    // The signature names the plain array type, as before.
    PYBIND11_TYPE_CASTER(Checked, handle_type_name<Plain>::name);

    bool load(handle src, bool convert) {
        static_assert(std::is_same_v<T, float> || std::is_same_v<T, double> || std::is_same_v<T, std::int32_t>);
        const object source = orvik::bindings::lossless_array_source(src, convert, std::is_integral_v<T>);
        if (!source) return false;
        auto converted = array_t<T, Flags>::ensure(source);
        if (!converted) {
            PyErr_Clear();
            return false;
        }
        value = reinterpret_steal<Checked>(converted.release());
        return true;
    }

    static handle cast(const handle& src, return_value_policy, handle) { return src.inc_ref(); }
};

}  // namespace pybind11::detail
