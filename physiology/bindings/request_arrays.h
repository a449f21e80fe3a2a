// How the process bodies read a request dictionary: every array value is
// converted to a C-contiguous array of the element type (casting where
// NumPy can without loss, as an array argument is) and viewed as a span
// while the body holds the array.
#pragma once

#include "core/bindings/checked_array.h"

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace orvik::process {

inline constexpr auto kForcedArray = pybind11::array::c_style | pybind11::array::forcecast;
using F32Array = bindings::CheckedArray<float, kForcedArray>;
using I32Array = bindings::CheckedArray<std::int32_t, kForcedArray>;
using U8Array = bindings::CheckedArray<std::uint8_t, kForcedArray>;

// A required key: a missing one raises the dictionary's KeyError, a value
// that does not convert without loss TypeError naming the key.
template <class Array>
Array read(const pybind11::dict& request, const char* key) {
    return bindings::checked_array_argument<typename Array::value_type, kForcedArray>(pybind11::object(request[key]),
                                                                                      key);
}

// An optional key, or `fallback` when absent.
template <class Array>
Array read_optional(const pybind11::dict& request, const char* key, Array fallback) {
    return request.contains(key) ? read<Array>(request, key) : std::move(fallback);
}

// A required array of 32-bit integers: values the conversion would not keep
// (fractions, non-finite or outside int32) raise TypeError naming the key
// rather than wrap into other indices.
inline I32Array read_int32_array(const pybind11::dict& request, const char* key) {
    return read<I32Array>(request, key);
}

template <class T, class Array>
std::span<const T> span_of(const Array& a) {
    return {a.data(), static_cast<std::size_t>(a.size())};
}

// A new one-dimensional array with a copy of `values`.
template <class T>
pybind11::array_t<T> make_vector_array(const std::vector<T>& values) {
    pybind11::array_t<T> out(static_cast<pybind11::ssize_t>(values.size()));
    if (!values.empty()) std::memcpy(out.mutable_data(), values.data(), values.size() * sizeof(T));
    return out;
}

inline pybind11::array_t<float> make_float32_array(const std::vector<float>& values) {
    return make_vector_array(values);
}

inline pybind11::array_t<std::uint32_t> make_uint32_array(const std::vector<std::uint32_t>& values) {
    return make_vector_array(values);
}

}  // namespace orvik::process
