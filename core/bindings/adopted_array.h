// A NumPy array over a result's own storage: a large result is paged in once,
// by the run that fills it, not again by a copy.
#pragma once

#include <pybind11/numpy.h>

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace orvik::bindings {

// Throws std::invalid_argument "<element> array buffer length mismatch"
// (element: "float32", "uint8") unless `shape` has no negative extent and
// holds exactly `size` elements.
inline void check_array_length(const std::vector<int64_t>& shape, std::size_t size, const char* element) {
    uint64_t count = 1;
    for (const int64_t extent : shape) {
        if (extent < 0) throw std::invalid_argument(std::string(element) + " array buffer length mismatch");
        count *= static_cast<uint64_t>(extent);
    }
    if (count != size) throw std::invalid_argument(std::string(element) + " array buffer length mismatch");
}

// Returns an array of `shape` over the elements of `values` (a vector of
// its value type), which it takes over and keeps until NumPy lets it go;
// then release(pointer to the vector) deletes it. No values: a fresh array
// of `shape`.
template <class Values>
pybind11::array_t<typename Values::value_type> adopt_values(Values values, std::vector<pybind11::ssize_t> shape,
                                                            void (*release)(void*) noexcept) {
    if (values.empty()) return pybind11::array_t<typename Values::value_type>(std::move(shape));
    auto owned = std::make_unique<Values>(std::move(values));
    auto* data = owned->data();
    const pybind11::capsule owner(owned.get(), release);
    owned.release();  // the capsule owns it now
    return pybind11::array_t<typename Values::value_type>(std::move(shape), data, owner);
}

}  // namespace orvik::bindings
