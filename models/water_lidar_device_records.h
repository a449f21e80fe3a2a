// Request and result records of the homogeneous-water LiDAR kernel, in the
// subset of C++ and GLSL that both compile (see core/device/shared_record.h).
#ifndef ORVIK_MODELS_WATER_LIDAR_DEVICE_RECORDS_H
#define ORVIK_MODELS_WATER_LIDAR_DEVICE_RECORDS_H

#include "core/device/shared_record.h"

#ifdef __cplusplus
namespace orvik::integrator {
using orvik::glsl::uint;
#endif

// Flag bits of HomogeneousWaterLidarRequest::flags.
const uint kWaterLidarFlagEvaluate = 0x1u;  // always set by the parser
const uint kWaterLidarFlagDeepWaterLeaving = 0x2u;
const uint kWaterLidarFlagMacroWaveMesh = 0x4u;
const uint kWaterLidarFlagCoxMunkMicroRoughness = 0x8u;
const uint kWaterLidarFlagMeshContainsMicroRoughness = 0x10u;

// Status codes of HomogeneousWaterLidarResult::status.
const uint kWaterLidarStatusEvaluated = 0u;
const uint kWaterLidarStatusNotRequested = 1u;         // flag bit 0 clear
const uint kWaterLidarStatusDeepWaterLeaving = 2u;     // not supported here
const uint kWaterLidarStatusDoubleMicroRoughness = 3u; // wave mesh and both roughness flags

// 108 bytes, little-endian. Lengths in metres, coefficients per metre.
struct HomogeneousWaterLidarRequest {
    float exterior_refractive_index;
    float interior_refractive_index;
    int exterior_region_id;
    int interior_region_id;
    float absorption;
    float scattering;
    float density_scale;
    float majorant;
    int phase_function_id;
    int medium_provenance_id;
    uint reserved[2];  // medium representation words; 0 for a homogeneous medium
    float group_refractive_index;
    float phase_asymmetry;
    int phase_provenance_id;
    uint flags;
    float air_path_m;
    float water_depth_m;
    float sample_depth_m;
    float sample_thickness_m;
    float incident_cosine_air;
    float pulse_energy;
    float receiver_geometric_factor;
    float bottom_projected_response;
    float waveform_minimum_range_m;
    float waveform_range_resolution_m;
    int waveform_num_bins;
};
// 48 bytes. Times in seconds (two-way), bins -1 outside the waveform.
struct HomogeneousWaterLidarResult {
    float interface_reflectance;
    float interface_transmission_product;
    float volume_backscatter;
    float bottom_echo;
    float interface_arrival_time_seconds;
    float volume_arrival_time_seconds;
    float bottom_arrival_time_seconds;
    uint status;
    int valid;  // non-zero when every value was computed
    int interface_bin;
    int volume_bin;
    int bottom_bin;
};
#ifdef __cplusplus
}  // namespace orvik::integrator
#endif

#endif
