// What a direct LiDAR pulse reads of the optical turbid media along its way:
// the optical depth it interacts at and the summed coefficients of the
// regions it is inside, the twins of lidar_direct_optical_depth and
// lidar_region_coefficients in core/transport/lidar_media_sample.h.
//
// A program that includes this file first declares its medium table as
// `optical_media` (lib/free_path.glsl) and defines the hook
//   float lidar_media_leaf_reflectance(int medium, int band);  mean of the two sides
#ifndef ORVIK_LIB_LIDAR_MEDIA_GLSL
#define ORVIK_LIB_LIDAR_MEDIA_GLSL

#include "lib/free_path.glsl"
#include "lib/lidar_returns.glsl"
#include "lib/pcg32.glsl"
#include "lib/region_stack.glsl"

float lidar_media_leaf_reflectance(int medium, int band);

// The key word that sets the direct pulses' interaction draws apart.
const uvec2 kLidarDirectSequence = uvec2(0x4C494441u, 0u);

// The optical depth at which direct pulse `pulse` (its index in the call)
// interacts in the media; emission_time_bits: the bits of its emission time
// (low word, high word).
float lidar_direct_optical_depth(uint pulse, uvec2 emission_time_bits) {
    Pcg32 rng = keyed_stream(emission_time_bits, uvec2(pulse, 0u), kLidarDirectSequence);
    return free_path_distance(next_float(rng), 1.0);
}

// The summed extinction (1/m) and band-0 volume backscatter (1/(m sr)) of
// the media a ray is inside.
struct LidarRegionCoefficients {
    float extinction;
    float volume;
};

// The coefficients of the regions' media along unit direction d; a medium
// outside the table or without extinction adds nothing, nor a backscatter
// that is not positive.
LidarRegionCoefficients lidar_region_coefficients(MediumTableView media, RegionStack regions, vec3 d) {
    LidarRegionCoefficients c = LidarRegionCoefficients(0.0, 0.0);
    for (int n = 0; n < regions.depth; ++n) {
        int m = regions.region_ids[n];
        if (m < 0 || m >= media.count) continue;
        float ext = optical_turbid_extinction(m, d);
        if (!(ext > 0.0)) continue;
        c.extinction += ext;
        float rho = lidar_media_leaf_reflectance(m, 0);
        float phase = lidar_backscatter_phase_factor(optical_media[m].leaf_angle_type, d.z);
        float volume = lidar_volume_backscatter(phase, optical_media[m].leaf_area_density, rho, rho);
        if (volume > 0.0) c.volume += volume;
    }
    return c;
}

#endif
