// Request and result records of the homogeneous-water (bathymetric) LiDAR
// integrator: one pulse through a flat air-water interface into a homogeneous
// water column with a bottom. The device kernels read and write these records
// byte for byte, so their layouts are fixed.
#pragma once

#include <cstddef>
#include <cstdint>

namespace orvik::integrator {

// Flag bits of HomogeneousWaterLidarRequest::flags.
inline constexpr std::uint32_t kWaterLidarFlagEvaluate = 0x1u;  // always set by the parser
inline constexpr std::uint32_t kWaterLidarFlagDeepWaterLeaving = 0x2u;
inline constexpr std::uint32_t kWaterLidarFlagMacroWaveMesh = 0x4u;
inline constexpr std::uint32_t kWaterLidarFlagCoxMunkMicroRoughness = 0x8u;
inline constexpr std::uint32_t kWaterLidarFlagMeshContainsMicroRoughness = 0x10u;

// Status codes of HomogeneousWaterLidarResult::status.
inline constexpr std::uint32_t kWaterLidarStatusEvaluated = 0;
inline constexpr std::uint32_t kWaterLidarStatusNotRequested = 1;         // flag bit 0 clear
inline constexpr std::uint32_t kWaterLidarStatusDeepWaterLeaving = 2;     // not supported here
inline constexpr std::uint32_t kWaterLidarStatusDoubleMicroRoughness = 3; // wave mesh and both roughness flags

// 108 bytes, little-endian. Lengths in metres, coefficients per metre.
struct HomogeneousWaterLidarRequest {
    float exterior_refractive_index;
    float interior_refractive_index;
    std::int32_t exterior_region_id;
    std::int32_t interior_region_id;
    float absorption;
    float scattering;
    float density_scale;
    float majorant;
    std::int32_t phase_function_id;
    std::int32_t medium_provenance_id;
    std::uint32_t reserved[2];  // medium representation words; 0 for a homogeneous medium
    float group_refractive_index;
    float phase_asymmetry;
    std::int32_t phase_provenance_id;
    std::uint32_t flags;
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
    std::int32_t waveform_num_bins;
};
static_assert(sizeof(HomogeneousWaterLidarRequest) == 108, "HomogeneousWaterLidarRequest is a 108-byte record");
static_assert(offsetof(HomogeneousWaterLidarRequest, reserved) == 40, "reserved word at byte 40");
static_assert(offsetof(HomogeneousWaterLidarRequest, group_refractive_index) == 48, "group index at byte 48");
static_assert(offsetof(HomogeneousWaterLidarRequest, air_path_m) == 64, "geometry at byte 64");
static_assert(offsetof(HomogeneousWaterLidarRequest, waveform_num_bins) == 104, "bin count at byte 104");

// 48 bytes. Times in seconds (two-way), bins -1 outside the waveform.
struct HomogeneousWaterLidarResult {
    float interface_reflectance;
    float interface_transmission_product;
    float volume_backscatter;
    float bottom_echo;
    float interface_arrival_time_seconds;
    float volume_arrival_time_seconds;
    float bottom_arrival_time_seconds;
    std::uint32_t status;
    std::int32_t valid;  // non-zero when every value was computed
    std::int32_t interface_bin;
    std::int32_t volume_bin;
    std::int32_t bottom_bin;
};
static_assert(sizeof(HomogeneousWaterLidarResult) == 48, "HomogeneousWaterLidarResult is a 48-byte record");

}  // namespace orvik::integrator
