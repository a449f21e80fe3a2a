// Case and result records of the LiDAR echo, footprint and media twins,
// read by C++ and GLSL alike (see core/device/shared_record.h). The media
// program reads the medium table at binding 2 and the leaf reflectance of
// each medium at binding 3.
#ifndef ORVIK_TESTS_LIDAR_TWIN_RECORDS_H
#define ORVIK_TESTS_LIDAR_TWIN_RECORDS_H

#include "core/device/shared_record.h"

#ifdef __cplusplus
namespace orvik::vulkan::twins {
using glsl::uint;
using glsl::vec4;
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
    float window_start;    // the min_range of the optical depth in front of the window
    float bin_extinction;  // a volume bin's extinction, 1/m
    int bin;               // and its index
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
    float depth_before_window;
    float bin_return;  // per unit backscatter, behind depth_left
};

// A direct pulse inside a stack of regions.
struct LidarMediaTwinCase {
    vec4 direction;
    int depth;
    int region_ids[8];
    int media_count;
    uint pulse;
    uint time_low;  // the bits of the pulse's emission time
    uint time_high;
};

struct LidarMediaTwinResult {
    float optical_depth;  // of the pulse's interaction draw
    float extinction;     // summed over the regions, 1/m
    float volume;         // band-0 backscatter, 1/(m sr)
};

#ifdef __cplusplus
}  // namespace orvik::vulkan::twins
#endif

#endif
