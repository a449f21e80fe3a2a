/*
 * Copies the host vectors of a finished photon run into a Python dictionary of float32 arrays.
 * Both builders take the same path: the range check runs before any array is made, the shapes come
 * from the record's extents and num_bands, each vector passes through to_float32_array, and the
 * execution record goes in last. The main images are inserted outright, the other outputs mostly
 * only when their vector is not empty. No state is kept between calls, and the sky warning depends
 * only on its arguments.
 */
#include "core/bindings/photon_result.h"

#include "core/bindings/execution_dict.h"
#include "core/bindings/optical_backward.h"
#include "core/photon_tally_scale.h"

#include <pybind11/warnings.h>

#include <vector>

namespace py = pybind11;

namespace orvik::bindings {
namespace {

// Rows of `values` with `width` values each; a non-positive width leaves the
// length check to to_float32_array.
int64_t rows_of(const std::vector<float>& values, int32_t width) {
    // The division rounds down: 13 values of width 3 give 4 rows, and that shape's 12 elements
    // then fail the length check, so a partial row is never dropped silently.
    return width > 0 ? static_cast<int64_t>(values.size()) / width : 0;
}

void insert_if_produced(py::dict& d, const char* key, const std::vector<int64_t>& shape,
                        const std::vector<float>& values) {
    // A missing key, not an empty array, tells Python that the output was not produced.
    if (!values.empty()) d[key] = to_float32_array(shape, values);
}

}  // namespace

py::dict make_forward_result_dict(const OpticalForwardResult& result, int32_t num_bands, int32_t num_brf_dirs,
                                  bool per_leaf) {
    check_photon_result_range(result);
    const std::vector<int64_t> grid_shape{result.layers, result.ny, result.nx, result.bands};
    const std::vector<int64_t> band_shape{num_bands};
    py::dict d;
    d["grid"] = to_float32_array(grid_shape, result.grid);
    if (per_leaf) insert_if_produced(d, "leaf", {rows_of(result.leaf, num_bands), num_bands}, result.leaf);
    insert_if_produced(d, "brf", {num_brf_dirs, num_bands}, result.brf);
    insert_if_produced(d, "albedo", band_shape, result.albedo);
    insert_if_produced(d, "terrain", band_shape, result.terrain);
    insert_if_produced(d, "escaped", band_shape, result.escaped);
    insert_if_produced(d, "incident", band_shape, result.incident);
    insert_if_produced(d, "grid_direct", grid_shape, result.grid_direct);
    insert_if_produced(d, "grid_diffuse", grid_shape, result.grid_diffuse);
    d["_execution"] = make_execution_dict(result.execution);
    return d;
}

py::dict make_flux_result_dict(const FluxResult& result, int32_t num_bands, bool decompose) {
    check_photon_result_range(result);
    const std::vector<int64_t> map_shape{result.ny, result.nx, result.bands};
    const std::vector<int64_t> band_shape{num_bands};
    py::dict d;
    d["downwelling"] = to_float32_array(map_shape, result.downwelling);
    d["upwelling"] = to_float32_array(map_shape, result.upwelling);
    // These two skip the emptiness test: with decompose set, an empty vector fails the length
    // check unless the map itself has no elements.
    if (decompose) {
        d["downwelling_direct"] = to_float32_array(map_shape, result.downwelling_direct);
        d["downwelling_diffuse"] = to_float32_array(map_shape, result.downwelling_diffuse);
    }
    insert_if_produced(d, "grid", map_shape, result.grid);
    insert_if_produced(d, "leaf", {rows_of(result.leaf, num_bands), num_bands}, result.leaf);
    insert_if_produced(d, "terrain", band_shape, result.terrain);
    insert_if_produced(d, "escaped", band_shape, result.escaped);
    insert_if_produced(d, "incident", band_shape, result.incident);
    insert_if_produced(d, "grid_direct", map_shape, result.grid_direct);
    insert_if_produced(d, "grid_diffuse", map_shape, result.grid_diffuse);
    d["_execution"] = make_execution_dict(result.execution);
    return d;
}

// Any prob_sun from 1 upwards warns; a NaN compares false and does not.
void warn_when_sky_left_out(const SkySettings& sky, float prob_sun) {
    // Stack level 1: the caller's line, a native function having no frame.
    if (sky.any() && prob_sun >= 1.0f) py::warnings::warn(kSkyLeftOutWarning, PyExc_UserWarning, 1);
}

}  // namespace orvik::bindings
