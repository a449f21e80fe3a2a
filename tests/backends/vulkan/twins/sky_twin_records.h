// Case and result records of the sky and photon-emission twins, read by C++
// and GLSL alike. The program reads the spectral table at binding 2.
#ifndef ORVIK_TESTS_SKY_TWIN_RECORDS_H
#define ORVIK_TESTS_SKY_TWIN_RECORDS_H

#include "core/device/shared_record.h"

#ifdef __cplusplus
namespace orvik::vulkan::twins {
using glsl::uint;
using glsl::uvec2;
using glsl::vec4;
#endif

struct SkyCase {
    vec4 direction;      // of the sky functions, towards the sky
    vec4 hosek_wilkie_sun;
    vec4 box_min;        // of the emission planes and photons
    vec4 box_max;
    vec4 sun_direction;  // towards the sun
    int isotropic_offset;
    int directional_offset;
    int hosek_wilkie_offset;
    int band;
    float u[5];  // the plane samplers' uniforms
    int num_repetitions;
    float scene_x_size;
    float scene_y_size;
    float extent_x;
    float extent_y;
    float total_weight;
    float sun_probability;
    int band_count;
    int sun_spectral_offset;
    int param_count;
    uvec2 photon;  // index of emit_photon
};

struct SkyResult {
    vec4 sky_plane_origin;  // sample_sky_emission_plane(box, u)
    vec4 sky_plane_direction;
    vec4 sun_plane_origin;  // sample_sun_emission_plane(box, -sun, u)
    vec4 photon_origin;     // emit_photon
    vec4 photon_direction;
    float table;  // lookup_sky_table(directional_offset, direction, band)
    float hosek_wilkie;
    float isotropic;
    float sky;  // sky_radiance
    float sky_area_ratio;
    float sun_area_ratio;
    float photon_weight;
    float sun;  // sun_irradiance(sun_spectral_offset, band)
    uint emitted;
    uint from_sun;
    uint repetitive;
    int repetitions;
    float spectrum[4];
    uvec2 state;  // the photon's stream afterwards
    uvec2 inc;
    float thermal_sky;  // thermal_sky_radiance
    float pad_[3];
};

#ifdef __cplusplus
static_assert(sizeof(SkyResult) == 176);
}  // namespace orvik::vulkan::twins
#endif

#endif
