// Helpers of the tests that read Python objects made by the bindings.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <string>
#include <vector>

namespace orvik::test {

// The keys of d in insertion order.
inline std::vector<std::string> keys_of(const pybind11::dict& d) {
    std::vector<std::string> keys;
    for (const auto& item : d) keys.push_back(item.first.cast<std::string>());
    return keys;
}

inline std::vector<pybind11::ssize_t> shape_of(const pybind11::array& a) { return {a.shape(), a.shape() + a.ndim()}; }

}  // namespace orvik::test
