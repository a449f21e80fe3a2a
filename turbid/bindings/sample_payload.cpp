/*
 * Turns a pool of leaf-area samples into Python dictionaries of numpy arrays. The diagnostic call
 * reads the request, runs the given sampler without the Python lock, builds the payload and wraps
 * it with the execution words found in the pool. The arrays are copies, so the payload does not
 * depend on the pool's lifetime.
 */
#include "turbid/bindings/sample_payload.h"

#include "core/bindings/execution_dict.h"
#include "core/bindings/python_lock.h"
#include "turbid/bindings/domain_request_reader.h"

#include <pybind11/numpy.h>

#include <algorithm>
#include <vector>

namespace py = pybind11;

namespace orvik::turbid {

namespace {

// An array of shape (rows, width) or (rows,) when width is 0, row r filled
// by fill(r, row pointer).
template <class T, class Fill>
py::array_t<T> sample_column(std::size_t rows, std::size_t width, Fill fill) {
    // numpy does not initialise this memory, so fill has to write every element of its row.
    py::array_t<T> a = width == 0 ? py::array_t<T>(rows) : py::array_t<T>({rows, width});
    T* out = a.mutable_data();
    // Width 0 marks a one-dimensional column, whose rows still lie one element apart; a stride of
    // 0 would send every row to element 0. With width 3, row 2 starts at element 6.
    const std::size_t stride = std::max<std::size_t>(width, 1);
    for (std::size_t r = 0; r < rows; ++r) fill(r, out + r * stride);
    return a;
}

}  // namespace

py::dict make_turbid_samples_payload(const TurbidSamplePool& pool) {
    const std::vector<TurbidLeafAreaSample>& s = pool.samples;
    const std::size_t n = s.size();
    py::dict d;
    d["semantics"] = py::str("scientific_leaf_area_integration_point");
    d["domain_revision"] = pool.domain_revision;
    d["geometry_revision"] = pool.geometry_revision;
    d["sampling_revision"] = pool.sampling_revision;
    // Each column walks the samples in the same order, so row r of every sample array describes
    // the same sample. An empty pool gives arrays with no rows that keep their widths, such as (0,
    // 3) for the positions.
    d["sample_id"] = sample_column<std::uint64_t>(n, 0, [&](std::size_t r, std::uint64_t* o) { *o = s[r].sample_id; });
    d["position"] = sample_column<float>(n, 3, [&](std::size_t r, float* o) { std::copy_n(s[r].position, 3, o); });
    d["normal"] = sample_column<float>(n, 3, [&](std::size_t r, float* o) { std::copy_n(s[r].normal, 3, o); });
    d["weight"] = sample_column<float>(n, 0, [&](std::size_t r, float* o) { *o = s[r].weight; });
    d["instance_id"] =
        sample_column<std::uint64_t>(n, 0, [&](std::size_t r, std::uint64_t* o) { *o = s[r].instance_id; });
    d["model_id"] = sample_column<std::uint64_t>(n, 0, [&](std::size_t r, std::uint64_t* o) { *o = s[r].model_id; });
    d["medium_id"] = sample_column<std::uint64_t>(n, 0, [&](std::size_t r, std::uint64_t* o) { *o = s[r].medium_id; });
    d["property_ids"] = sample_column<std::uint64_t>(
        n, 4, [&](std::size_t r, std::uint64_t* o) { std::copy_n(s[r].property_ids, 4, o); });
    d["owner_offsets"] = numpy_copy_of(pool.owner_offsets);
    d["candidates_tested"] = numpy_copy_of(pool.candidates_tested);
    return d;
}

py::dict make_turbid_sampling_envelope(py::dict payload, std::uint8_t backend, const std::string& executor,
                                       bool native) {
    py::dict execution;
    execution["backend"] = py::str(bindings::backend_name(backend));
    execution["workflow"] = py::str("_turbid_sampling_debug");
    execution["executor"] = py::str(executor);
    execution["native"] = py::bool_(native);
    py::dict result;
    result["payload"] = std::move(payload);
    result["_execution"] = std::move(execution);
    return result;
}

py::dict debug_turbid_samples(const py::dict& request, const std::string& quality, std::uint64_t seed,
                              std::uint32_t sample_budget, std::uint64_t max_candidates, const TurbidSampler& sampler) {
    // The view points into buffers this object owns, so it has to stay alive until the sampler
    // returns. It also holds Python arrays and is therefore created and destroyed outside the
    // unlocked section.
    const TurbidDomainRequestInput input =
        parse_turbid_sampling_request(request, quality, seed, sample_budget, max_candidates);
    // The sampler must not touch Python objects, as it runs without the lock; the payload is built
    // only after the lock is held again.
    const TurbidSamplePool pool = bindings::without_python_lock([&] { return sampler(input.view); });
    return make_turbid_sampling_envelope(make_turbid_samples_payload(pool), pool.backend, pool.executor,
                                         pool.native != 0);
}

}  // namespace orvik::turbid
