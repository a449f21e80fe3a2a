// What a multiband radiation-field run asks for, and its check against the
// scene. Per-band arrays hold n_bands values, per-band per-primitive arrays
// n_bands x primitives (band-major).
#pragma once

#include "core/requests/array_argument.h"
#include "core/scene/scene_description.h"

#include <cstdint>

namespace orvik {

struct RadiationFieldRequest {
    std::int32_t n_bands = 0;
    std::int32_t n_samples = 64;  // sample points per primitive
    std::int32_t max_depth = 8;   // most surface interactions of a path; 0: direct light only
    FloatArrayArgument sun_irradiance;         // W m^-2 normal to the sun; none: no sun
    FloatArrayArgument sky_diffuse_radiance;   // W m^-2 sr^-1; none: the table or the scene's sky
    FloatArrayArgument sky_directional_table;  // n_bands x 16 x 32, W m^-2 sr^-1
    float sun_dir[3] = {0.0f, 0.0f, 1.0f};     // towards the sun, any length
    bool two_sided = true;
    FloatArrayArgument sw_albedos;  // reflectance where no split optics are given
    FloatArrayArgument sw_reflectance;  // the split optics are used only when all three are given
    FloatArrayArgument sw_back_reflectance;
    FloatArrayArgument sw_transmittance;
    std::int32_t num_threads = 0;  // <= 0: one worker per hardware thread
};

// Checks every array against n_bands and the scene's primitives
// (orvik::check_multiband_energy_balance_arguments, in its order), then
// refuses "n_samples must be positive", the depth
// (check_reverse_transfer_depth) and the values naming their argument.
void check(const RadiationFieldRequest& request, const SceneDescription& scene);

}  // namespace orvik
