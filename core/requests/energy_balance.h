// What a single-band energy-balance run asks for, and its check against the
// scene.
#pragma once

#include "core/requests/array_argument.h"
#include "core/scene/scene_description.h"

#include <cstdint>

namespace orvik {

struct EnergyBalanceRequest {
    std::int32_t n_samples = 64;  // sample points per primitive
    std::int32_t band_type = 0;   // 0 shortwave, 1 longwave
    const float* sun_irradiance = nullptr;        // first value read, W m^-2 normal to the sun; null: none
    const float* sky_diffuse_radiance = nullptr;  // first value read, W m^-2 sr^-1; null: 0
    float sky_lw_radiance = 0.0f;                 // W m^-2 sr^-1
    float sun_dir[3] = {0.0f, 0.0f, 1.0f};        // towards the sun, any length
    bool two_sided = true;
    // Face optics, one value per scene primitive: the split optics (all three
    // or none), else the albedos; none: the scene's registered surfaces.
    FloatArrayArgument sw_albedos;
    FloatArrayArgument sw_reflectance;
    FloatArrayArgument sw_back_reflectance;
    FloatArrayArgument sw_transmittance;
    std::int32_t num_threads = 0;   // <= 0: one worker per hardware thread
};

// Checks sw_albedos against the scene's primitives
// (orvik::check_energy_balance_arguments) and the split optics as the
// multiband run checks one band of them.
void check(const EnergyBalanceRequest& request, const SceneDescription& scene);

}  // namespace orvik
