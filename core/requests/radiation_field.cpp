/*
 * Refuses a radiation-field request that does not fit its scene, stopping at the first refusal:
 * extents come before values, because the value checks read as many floats as each shape states
 * and so depend on shapes already matched to the bands and primitives.
 */
#include "core/requests/radiation_field.h"

#include "core/requests/path_depths.h"

#include <span>
#include <stdexcept>

namespace orvik {

void check(const RadiationFieldRequest& request, const SceneDescription& scene) {
    check_multiband_energy_balance_arguments({request.n_bands, scene.n_primitives(), request.sun_irradiance.shape,
                                              request.sky_diffuse_radiance.shape, request.sky_directional_table.shape,
                                              request.sw_albedos.shape, request.sw_reflectance.shape,
                                              request.sw_back_reflectance.shape, request.sw_transmittance.shape});
    if (request.n_samples < 1) throw std::invalid_argument("n_samples must be positive");
    check_reverse_transfer_depth(request.max_depth);
    const auto values = [](const FloatArrayArgument& a) {
        // A missing pointer or shape gives an empty span, so an array that was left out has no
        // values to check; one of shape 3 x 200 gives 600.
        return std::span<const float>(a.values, a.values != nullptr && a.shape ? shape_element_count(*a.shape) : 0);
    };
    require_radiances(values(request.sun_irradiance), "sun_irradiance");
    require_radiances(values(request.sky_diffuse_radiance), "sky_diffuse_radiance");
    require_radiances(values(request.sky_directional_table), "sky_directional_table");
    require_sun_direction(request.sun_dir);
    require_unit_fractions(values(request.sw_albedos), "sw_albedos");
    require_unit_fractions(values(request.sw_reflectance), "sw_reflectance");
    require_unit_fractions(values(request.sw_back_reflectance), "sw_back_reflectance");
    require_unit_fractions(values(request.sw_transmittance), "sw_transmittance");
}

}  // namespace orvik
