/*
 * Turns medium arguments into native views and medium records into Python dicts. The dicts hold
 * copies of the scalar values, so they stay usable after the record or sample is gone, while the
 * id view depends on its source array.
 */
#include "core/bindings/media_arguments.h"

#include <stdexcept>

namespace orvik::bindings {

namespace py = pybind11;

std::span<const int32_t> active_medium_ids_argument(const I32CArray& ids) {
    // The rank is checked first because flat_elements accepts any shape: a 2 by 3 array would
    // otherwise pass as six ids.
    if (ids.ndim() != 1) throw std::invalid_argument("active medium ids must be one-dimensional");
    return flat_elements(ids);
}

py::dict optical_turbid_medium_dict(const OpticalTurbidMediumRecord& medium) {
    py::dict d;
    d["leaf_area_density"] = medium.leaf_area_density;
    d["leaf_characteristic_length"] = medium.leaf_characteristic_length;
    d["leaf_angle_type"] = medium.leaf_angle_type;
    d["orientation"] = medium.orientation;
    d["material_id"] = medium.material_id;
    d["medium_kind"] = is_homogeneous_medium(medium) ? "homogeneous" : "vegetation";
    d["homogeneous_spectral_offset"] = medium.homogeneous_spectral_offset;
    d["homogeneous_temperature"] = medium.homogeneous_temperature;
    d["extinction_majorant"] = medium.extinction_majorant;
    d["maximum_scattering"] = medium.maximum_scattering;
    // The list is created at full length, then each slot is assigned by index, so it needs no
    // appends.
    py::list g(kProjectionTableSize);
    for (int32_t j = 0; j < kProjectionTableSize; ++j) g[static_cast<size_t>(j)] = medium.projection_g[j];
    d["projection_g"] = std::move(g);
    return d;
}

py::dict free_path_sample_dict(const FreePathSample& sample) {
    py::dict d;
    d["distance"] = sample.distance;
    // The dict keys differ from the field names here and in the next two lines; Python callers
    // depend on the keys.
    d["sigma_total"] = sample.total_extinction;
    d["selected_slot"] = sample.slot;
    d["medium_id"] = sample.medium;
    return d;
}

}  // namespace orvik::bindings
