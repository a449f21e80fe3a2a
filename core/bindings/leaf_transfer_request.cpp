/*
 * Turns the arguments of a leaf transfer call into one request, and a finished result into its
 * tuple of arrays. The request carries the shape of each array beside a bare pointer to its data,
 * so the shapes can be judged before the pointers are followed. The arrays, and the optional table
 * converted on the way, therefore have to stay alive for as long as the request is used.
 */
#include "core/bindings/leaf_transfer_request.h"

#include "core/bindings/optical_backward.h"

namespace orvik::bindings {

namespace {

// A (3, 5) array gives the extents 3 and 5; a zero-dimensional one gives an empty shape, as both
// ends of the range are then equal.
ArrayShape shape_of(const pybind11::array& array) { return ArrayShape(array.shape(), array.shape() + array.ndim()); }

}  // namespace

TurbidLeafRrtRequest leaf_transfer_request(const LeafTransferArguments& a, std::int32_t n_bands,
                                           std::int32_t rays_per_sample, std::int32_t max_depth, bool thermal_mode,
                                           const float sun_dir[3], std::optional<F32CArray>& table) {
    TurbidLeafRrtRequest request;
    TurbidLeafRrtArgumentShapes& shapes = request.shapes;
    shapes.positions = shape_of(a.positions);
    shapes.normals = shape_of(a.normals);
    shapes.medium_ids = shape_of(a.medium_ids);
    shapes.instance_ids = shape_of(a.instance_ids);
    shapes.active_medium_offsets = shape_of(a.active_medium_offsets);
    shapes.active_medium_ids = shape_of(a.active_medium_ids);
    shapes.active_instance_ids = shape_of(a.active_instance_ids);
    shapes.n_bands = n_bands;
    shapes.sun_irradiance = shape_of(a.sun_irradiance);
    shapes.sky_diffuse_radiance = shape_of(a.sky_diffuse_radiance);
    shapes.medium_reflectance = shape_of(a.medium_reflectance);
    shapes.medium_back_reflectance = shape_of(a.medium_back_reflectance);
    shapes.medium_transmittance = shape_of(a.medium_transmittance);
    shapes.thermal_mode = thermal_mode;
    shapes.instance_lw_radiance = shape_of(a.instance_lw_radiance);
    shapes.instance_emissivity = shape_of(a.instance_emissivity);
    // Emptied first, so that a table left from an earlier call cannot pass for this one's: with
    // None the pointer set below is null.
    table.reset();
    if (!a.sky_directional_table.is_none()) {
        // The conversion can create a new array that only `table` owns, which is why the storage
        // belongs to the caller and is not a local here.
        table = checked_array_argument<float>(a.sky_directional_table, "sky_directional_table");
        shapes.sky_directional_table = shape_of(*table);
    }
    request.positions = a.positions.data();
    request.normals = a.normals.data();
    request.medium_ids = a.medium_ids.data();
    request.instance_ids = a.instance_ids.data();
    request.active_medium_offsets = a.active_medium_offsets.data();
    request.active_medium_ids = a.active_medium_ids.data();
    request.active_instance_ids = a.active_instance_ids.data();
    // Counts as the checked shapes state them; the checks refuse any other shape.
    request.n = a.positions.ndim() == 2 ? static_cast<std::int32_t>(a.positions.shape(0)) : 0;
    // Shape (5,) gives 5 and shape (5, 1) gives 0; testing ndim first also keeps shape(0) from
    // throwing on a zero-dimensional array.
    request.n_active = a.active_medium_ids.ndim() == 1 ? static_cast<std::int32_t>(a.active_medium_ids.shape(0)) : 0;
    request.n_bands = n_bands;
    request.rays_per_sample = rays_per_sample;
    request.max_depth = max_depth;
    for (int k = 0; k < 3; ++k) request.sun_dir[k] = sun_dir[k];
    request.sun_irradiance = a.sun_irradiance.data();
    request.sky_diffuse_radiance = a.sky_diffuse_radiance.data();
    request.sky_directional_table = table ? table->data() : nullptr;
    request.medium_reflectance = a.medium_reflectance.data();
    request.medium_back_reflectance = a.medium_back_reflectance.data();
    request.medium_transmittance = a.medium_transmittance.data();
    request.thermal_mode = thermal_mode;
    // Outside thermal mode both pointers are null although the shapes above are still recorded, so
    // thermal_mode has to be looked at before following them.
    request.instance_lw_radiance = thermal_mode ? a.instance_lw_radiance.data() : nullptr;
    request.instance_emissivity = thermal_mode ? a.instance_emissivity.data() : nullptr;
    return request;
}

// With n_bands = 3 and n = 10 the first four arrays are (3, 10) and the last is (10,), as the
// sunlit probability has no band axis.
pybind11::tuple leaf_transfer_payload(const TurbidLeafRrtResult& result, std::int64_t n_bands, std::int64_t n) {
    return pybind11::make_tuple(
        to_float32_array({n_bands, n}, result.top), to_float32_array({n_bands, n}, result.bottom),
        to_float32_array({n_bands, n}, result.direct_top), to_float32_array({n_bands, n}, result.direct_bottom),
        to_float32_array({n}, result.sunlit_probability));
}

}  // namespace orvik::bindings
