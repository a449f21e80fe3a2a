// The Python form of a leaf-area sampling: the sample payload, its
// envelope, and the body of the sampling diagnostics that every module
// runs with its own sampler.
#pragma once

#include "turbid/leaf_area_sampling.h"

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace orvik::turbid {

// A fresh one-dimensional array holding a copy of values.
template <class T>
pybind11::array_t<T> numpy_copy_of(const std::vector<T>& values) {
    pybind11::array_t<T> a(static_cast<pybind11::ssize_t>(values.size()));
    std::copy(values.begin(), values.end(), a.mutable_data());
    return a;
}

// "semantics", the three revisions, then one fresh array per sample field
// (n rows), "owner_offsets" (m + 1) and "candidates_tested" (m).
pybind11::dict make_turbid_samples_payload(const TurbidSamplePool& pool);

// {"payload", "_execution": {"backend", "workflow": "_turbid_sampling_debug",
// "executor", "native"}}; an unknown backend is std::runtime_error.
pybind11::dict make_turbid_sampling_envelope(pybind11::dict payload, std::uint8_t backend, const std::string& executor,
                                             bool native);

// Reads the request (a max_candidates of 0 means budget x 1024), samples it
// and returns the envelope of its payload; registers nothing.
pybind11::dict debug_turbid_samples(const pybind11::dict& request, const std::string& quality, std::uint64_t seed,
                                    std::uint32_t sample_budget, std::uint64_t max_candidates,
                                    const TurbidSampler& sampler);

}  // namespace orvik::turbid
