/*
 * Validates a single-band energy-balance request against the scene, shapes first and values after.
 * The order matters: the value scans take their lengths from the shapes, so those must already
 * have been accepted. The first failing check throws, which decides the message a caller sees when
 * several arguments are wrong.
 */
#include "core/requests/energy_balance.h"

#include <stdexcept>

namespace orvik {

void check(const EnergyBalanceRequest& request, const SceneDescription& scene) {
    check_energy_balance_arguments({scene.n_primitives(), request.sw_albedos.shape});
    MultibandEnergyBalanceArgumentShapes split;
    // One band lets the multiband shape rules serve this run unchanged.
    split.n_bands = 1;
    split.n_primitives = scene.n_primitives();
    // An empty array stands for one not given, as for the albedos.
    const auto given = [](const FloatArrayArgument& a) {
        // A shape with a zero dimension has no elements and becomes nullopt, so the split check
        // sees that array as absent.
        return a.shape && shape_element_count(*a.shape) != 0 ? a.shape : std::nullopt;
    };
    split.sw_reflectance = given(request.sw_reflectance);
    split.sw_back_reflectance = given(request.sw_back_reflectance);
    split.sw_transmittance = given(request.sw_transmittance);
    check_multiband_energy_balance_arguments(split);
    if (request.band_type < 0 || request.band_type > 2) throw std::invalid_argument("band_type must be 0, 1 or 2");
    if (request.n_samples < 1) throw std::invalid_argument("n_samples must be positive");
    // A null pointer means the term was not given and is skipped; otherwise exactly one value is
    // read.
    if (request.sun_irradiance != nullptr) require_radiances({request.sun_irradiance, 1}, "sun_irradiance");
    if (request.sky_diffuse_radiance != nullptr) {
        require_radiances({request.sky_diffuse_radiance, 1}, "sky_diffuse_radiance");
    }
    // Held by value, so it is checked for each band_type, shortwave included.
    require_radiances({&request.sky_lw_radiance, 1}, "sky_lw_radiance");
    require_sun_direction(request.sun_dir);
    if (request.sw_albedos.values != nullptr && request.sw_albedos.shape) {
        require_unit_fractions({request.sw_albedos.values, shape_element_count(*request.sw_albedos.shape)},
                               "sw_albedos");
    }
    const struct {
        const FloatArrayArgument& array;
        const char* name;
    } optics[] = {{request.sw_reflectance, "sw_reflectance"},
                  {request.sw_back_reflectance, "sw_back_reflectance"},
                  {request.sw_transmittance, "sw_transmittance"}};
    // Table order decides which array is named first; arrays without values or a shape are passed
    // over.
    for (const auto& o : optics) {
        if (o.array.values != nullptr && o.array.shape) {
            require_unit_fractions({o.array.values, shape_element_count(*o.array.shape)}, o.name);
        }
    }
}

}  // namespace orvik
