#include "core/requests/radiation_field.h"

namespace orvik {

void check(const RadiationFieldRequest& request, const SceneDescription& scene) {
    check_multiband_energy_balance_arguments({request.n_bands, scene.n_primitives(), request.sun_irradiance.shape,
                                              request.sky_diffuse_radiance.shape, request.sky_directional_table.shape,
                                              request.sw_albedos.shape, request.sw_reflectance.shape,
                                              request.sw_back_reflectance.shape, request.sw_transmittance.shape});
}

}  // namespace orvik
