// A NumPy array over a result's own storage: a large result is paged in once,
// by the run that fills it, not again by a copy.
#pragma once

#include <pybind11/numpy.h>

#include <memory>
#include <utility>
#include <vector>

namespace orvik::bindings {

// Returns a float32 array of `shape` over the floats of `values` (a vector
// of float), which it takes over and keeps until NumPy lets it go; then
// release(pointer to the vector) deletes it.
template <class Floats>
pybind11::array_t<float> adopt_floats(Floats values, std::vector<pybind11::ssize_t> shape,
                                      void (*release)(void*) noexcept) {
    auto owned = std::make_unique<Floats>(std::move(values));
    float* data = owned->data();
    const pybind11::capsule owner(owned.get(), release);
    owned.release();  // the capsule owns it now
    return pybind11::array_t<float>(std::move(shape), data, owner);
}

}  // namespace orvik::bindings
