// The typed NumPy arguments of the bindings: pybind11's array_t with a
// stricter conversion, written once for every binding.
//
// Like array_t with forcecast, anything NumPy converts is accepted and forced
// to the element type, except what would lose data silently: complex, object
// (None reads as NaN), string, date and void arrays are refused, and so are,
// for integer elements, values that are fractional, non-finite or outside
// the element type (an int64 index 2^32 + 2 would wrap to 2, -1 would read
// as 2^64 - 1 unsigned). A refusal is the binding library's TypeError for
// incompatible arguments, raised before the body runs; an exception raised
// while converting that is no refusal (a Ctrl-C, MemoryError, an
// __array__'s own) leaves as it is. Unaligned arrays are
// copied, never read in place. An array of more elements than a device may
// index is refused before anything is copied (a zero-stride view claims any
// size for one element).
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <type_traits>

namespace orvik::bindings {

template <class T, int Flags>
class CheckedArray : public pybind11::array_t<T, Flags> {
public:
    using pybind11::array_t<T, Flags>::array_t;
    CheckedArray() = default;
};

// The values an integer element type holds; `integral` false for floating
// elements, whose values are not checked.
struct ElementRange {
    bool integral = false;
    long long lowest = 0;
    unsigned long long highest = 0;
};

template <class T>
constexpr ElementRange element_range() {
    if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool>) {
        return {true, static_cast<long long>(std::numeric_limits<T>::lowest()),
                static_cast<unsigned long long>(std::numeric_limits<T>::max())};
    } else {
        return {};
    }
}

// Throws std::invalid_argument "array argument of <n> elements exceeds native
// device indexing" for a NumPy array larger than a device may index; the
// size guard of every array reader, before anything is copied or scanned.
void require_native_array_size(pybind11::handle array);

// Returns src as an aligned NumPy array whose values convert to the element
// type without loss, or a null object when they do not (no Python error is
// left set): NumPy's conversion refusing it (TypeError, ValueError) is such
// a case. Any other exception raised meanwhile (KeyboardInterrupt,
// MemoryError, an __array__'s own) leaves as pybind11::error_already_set.
// Without `convert` only an ndarray is taken. Throws std::invalid_argument
// "array argument of <n> elements exceeds native device indexing" for an
// array larger than a device may index.
pybind11::object lossless_array_source(pybind11::handle src, bool convert, const ElementRange& range);

// The conversion of a CheckedArray argument for a value read from an object
// (a request key, an optional argument; the inherited constructor from an
// object would skip the checks): throws pybind11::type_error
// "<name> must be a real numeric array" (for integer elements, "<name> must
// hold 32-bit integers", "... 64-bit unsigned integers" and so on) when it
// cannot be made.
template <class T, int Flags = pybind11::array::c_style | pybind11::array::forcecast>
CheckedArray<T, Flags> checked_array_argument(pybind11::handle src, std::string_view name);

// The same conversion for a reader with its own refusal: a null array
// (false in a boolean test) when it cannot be made.
template <class T, int Flags = pybind11::array::c_style | pybind11::array::forcecast>
CheckedArray<T, Flags> ensure_checked_array(pybind11::handle src);

}  // namespace orvik::bindings

namespace pybind11::detail {

template <class T, int Flags>
struct pyobject_caster<orvik::bindings::CheckedArray<T, Flags>> {
    using Checked = orvik::bindings::CheckedArray<T, Flags>;
    using Plain = array_t<T, Flags>;
    // The signature names the plain array type, as before.
    PYBIND11_TYPE_CASTER(Checked, handle_type_name<Plain>::name);

    bool load(handle src, bool convert) {
        static_assert(std::is_arithmetic_v<T>);
        const object source = orvik::bindings::lossless_array_source(src, convert, orvik::bindings::element_range<T>());
        if (!source) return false;
        // A real array casts to any real element type: what fails here (no
        // memory for the copy) leaves as it is, never as a refusal.
        Plain converted(source);
        value = reinterpret_steal<Checked>(converted.release());
        return true;
    }

    static handle cast(const handle& src, return_value_policy, handle) { return src.inc_ref(); }
};

}  // namespace pybind11::detail

namespace orvik::bindings {

template <class T, int Flags>
CheckedArray<T, Flags> ensure_checked_array(pybind11::handle src) {
    pybind11::detail::make_caster<CheckedArray<T, Flags>> caster;
    if (!caster.load(src, true)) return pybind11::reinterpret_steal<CheckedArray<T, Flags>>(pybind11::handle());
    return pybind11::detail::cast_op<CheckedArray<T, Flags>&&>(std::move(caster));
}

template <class T, int Flags>
CheckedArray<T, Flags> checked_array_argument(pybind11::handle src, std::string_view name) {
    pybind11::detail::make_caster<CheckedArray<T, Flags>> caster;
    if (!caster.load(src, true)) {
        std::string expected = " must be a real numeric array";
        if constexpr (element_range<T>().integral) {
            expected = " must hold " + std::to_string(8 * sizeof(T)) + "-bit " +
                       (std::is_signed_v<T> ? "integers" : "unsigned integers");
        }
        throw pybind11::type_error(std::string(name) + expected);
    }
    return pybind11::detail::cast_op<CheckedArray<T, Flags>&&>(std::move(caster));
}

}  // namespace orvik::bindings
