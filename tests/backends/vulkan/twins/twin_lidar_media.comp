#version 460
#extension GL_GOOGLE_include_directive : require
#include "harness.glsl"
#include "lidar_twin_records.h"
#include "core/device/optical_turbid_medium_record.h"

layout(std430, binding = 2) readonly buffer Media { OpticalTurbidMediumRecord optical_media[]; };
layout(std430, binding = 3) readonly buffer LeafReflectances { float leaf_reflectances[]; };

#include "lib/lidar_media.glsl"

float lidar_media_leaf_reflectance(int medium, int band) { return band == 0 ? leaf_reflectances[medium] : 0.0; }

TWIN_TABLES(LidarMediaTwinCase, LidarMediaTwinResult)

void main() {
    int i = twin_case_index();
    if (i < 0) return;
    LidarMediaTwinCase c = cases[i];
    RegionStack regions = empty_region_stack();
    regions.depth = c.depth;
    regions.region_ids = c.region_ids;
    results[i].optical_depth = lidar_direct_optical_depth(c.pulse, uvec2(c.time_low, c.time_high));
    LidarRegionCoefficients k = lidar_region_coefficients(MediumTableView(c.media_count), regions, c.direction.xyz);
    results[i].extinction = k.extinction;
    results[i].volume = k.volume;
}
