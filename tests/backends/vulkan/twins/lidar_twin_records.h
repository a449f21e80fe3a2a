// Case and result records of the LiDAR echo and footprint twins, read by C++
// and GLSL alike (see core/device/shared_record.h).
#ifndef ORVIK_TESTS_LIDAR_TWIN_RECORDS_H
#define ORVIK_TESTS_LIDAR_TWIN_RECORDS_H

#include "core/device/shared_record.h"

#ifdef __cplusplus
namespace orvik::vulkan::twins {
using glsl::uint;
#endif

// Wavelengths of a surface echo in the twin cases.
#define LIDAR_TWIN_WAVES 4

struct LidarTwinCase {
    int leaf_angle_type;
    float direction_z;
    float leaf_area_density;
    float front_reflectance;
    float back_reflectance;
    float a;  // segment ends, m
    float b;
    float min_range;
    float max_range;
    float range_resolution;
    int num_bins;
    float distance_m;
    float cos_incidence;
    float sample_energy;
    float sensor_area;
    float reflectance[LIDAR_TWIN_WAVES];
    int grid_n;
    int grid_i;
    int grid_j;
    float r2;
    int hit;  // classifier inputs, 0 or 1
    int boundary;
    int range_accepted;
    int active_medium;
    float extinction;
    float contribution;
    float segment_length;  // a direct pulse's segment through media, m
    float depth_left;      // its optical depth still to go on entry
    float volume;          // direct volume return inputs: backscatter, 1/(m sr)
    float range;           // m
};

struct LidarTwinResult {
    float phase_factor;
    float volume_backscatter;
    int segment_found;
    int first_bin;
    int last_bin;
    int surface_bin;
    float echo[LIDAR_TWIN_WAVES];  // the surface bin's echo per wavelength
    float profile_weight;
    int grid_found;
    float grid_x;
    float grid_y;
    float grid_weight;
    int trace_event;
    int surface_event;
    int volume_event;
    float interaction_distance;
    float depth_left;  // after the segment
    float direct_intensity;
};

#ifdef __cplusplus
}  // namespace orvik::vulkan::twins
#endif

#endif
