/*
 * Validates a leaf reverse-transfer request and prepares its normals for tracing. The extents must
 * pass first, since the index and value checks read the caller's arrays as far as those extents
 * say. After that, with_unit_normals returns a copy of the request that may point at rescaled
 * normals.
 */
#include "core/requests/turbid_leaf_rrt.h"

#include "core/requests/path_depths.h"
#include "core/scene/scene_description.h"
#include "core/unit_direction.h"

#include <algorithm>
#include <span>
#include <stdexcept>
#include <string>

namespace orvik {

namespace {

// The values of an argument of that shape, empty when it was not given.
std::span<const float> values_of(const float* values, const ArrayShape& shape) {
    return {values, values != nullptr ? shape_element_count(shape) : 0};
}

}  // namespace

void check_turbid_leaf_rrt_values(const TurbidLeafRrtRequest& request) {
    const TurbidLeafRrtArgumentShapes& shapes = request.shapes;
    // The directional table's shape is itself optional here, so it is dereferenced only when set;
    // without it the table counts as empty.
    check_leaf_transfer_values(
        {values_of(request.positions, shapes.positions), values_of(request.normals, shapes.normals),
         values_of(request.sun_irradiance, shapes.sun_irradiance),
         values_of(request.sky_diffuse_radiance, shapes.sky_diffuse_radiance),
         shapes.sky_directional_table ? values_of(request.sky_directional_table, *shapes.sky_directional_table)
                                      : std::span<const float>(),
         values_of(request.medium_reflectance, shapes.medium_reflectance),
         values_of(request.medium_back_reflectance, shapes.medium_back_reflectance),
         values_of(request.medium_transmittance, shapes.medium_transmittance),
         values_of(request.instance_lw_radiance, shapes.instance_lw_radiance),
         values_of(request.instance_emissivity, shapes.instance_emissivity), shapes.thermal_mode, request.sun_dir});
}

TurbidLeafRrtRequest with_unit_normals(const TurbidLeafRrtRequest& request, std::vector<float>& storage) {
    // A negative n counts as zero, and n is widened before the multiplication: 1,000,000,000
    // samples need 3,000,000,000 floats, more than 32 signed bits hold.
    const auto values = request.normals != nullptr ? 3 * static_cast<std::size_t>(std::max(request.n, 0)) : 0;
    storage = unit_directions({request.normals, values}, "normals");
    TurbidLeafRrtRequest unit = request;
    // The returned request borrows from `storage`, which must therefore outlive it and stay
    // unresized while it is in use.
    if (!storage.empty()) unit.normals = storage.data();
    return unit;
}

void check(const TurbidLeafRrtRequest& request, const SceneDescription& scene) {
    // A copy, because the request is const: the scene's own counts replace whatever the caller
    // left in these two fields.
    TurbidLeafRrtArgumentShapes shapes = request.shapes;
    shapes.n_media = scene.num_optical_turbid_media();
    shapes.num_instances = scene.num_instances();
    check_turbid_leaf_rrt_shapes(shapes);
    check_turbid_leaf_rrt_indices(request, shapes.n_media, shapes.num_instances);
    if (request.rays_per_sample < 1) throw std::invalid_argument("rays_per_sample must be positive");
    check_reverse_transfer_depth(request.max_depth);
    check_turbid_leaf_rrt_values(request);
    // Outside thermal mode every material reads its optics from the table:
    // without it each hit is NaN.
    const SceneTables tables = scene.tables();
    if (!request.thermal_mode && tables.spectral_param_count == 0 && tables.material_count > 0) {
        throw std::invalid_argument(std::string("turbid leaf RRT ") + kLeafTransferNeedsSpectralParameters);
    }
}

}  // namespace orvik
