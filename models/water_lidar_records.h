// Request and result records of the homogeneous-water (bathymetric) LiDAR
// integrator: one pulse through a flat air-water interface into a homogeneous
// water column with a bottom. The device kernels read and write these records
// byte for byte, so their layouts (water_lidar_device_records.h) are fixed.
#pragma once

#include <cstddef>
#include <cstdint>

#include "models/water_lidar_device_records.h"

namespace orvik::integrator {

static_assert(sizeof(HomogeneousWaterLidarRequest) == 108, "HomogeneousWaterLidarRequest is a 108-byte record");
static_assert(offsetof(HomogeneousWaterLidarRequest, reserved) == 40, "reserved word at byte 40");
static_assert(offsetof(HomogeneousWaterLidarRequest, group_refractive_index) == 48, "group index at byte 48");
static_assert(offsetof(HomogeneousWaterLidarRequest, air_path_m) == 64, "geometry at byte 64");
static_assert(offsetof(HomogeneousWaterLidarRequest, waveform_num_bins) == 104, "bin count at byte 104");

static_assert(sizeof(HomogeneousWaterLidarResult) == 48, "HomogeneousWaterLidarResult is a 48-byte record");
static_assert(offsetof(HomogeneousWaterLidarResult, interface_reflectance) == 0);
static_assert(offsetof(HomogeneousWaterLidarResult, interface_transmission_product) == 4);
static_assert(offsetof(HomogeneousWaterLidarResult, volume_backscatter) == 8);
static_assert(offsetof(HomogeneousWaterLidarResult, bottom_echo) == 12);
static_assert(offsetof(HomogeneousWaterLidarResult, interface_arrival_time_seconds) == 16);
static_assert(offsetof(HomogeneousWaterLidarResult, volume_arrival_time_seconds) == 20);
static_assert(offsetof(HomogeneousWaterLidarResult, bottom_arrival_time_seconds) == 24);
static_assert(offsetof(HomogeneousWaterLidarResult, status) == 28);
static_assert(offsetof(HomogeneousWaterLidarResult, valid) == 32);
static_assert(offsetof(HomogeneousWaterLidarResult, interface_bin) == 36);
static_assert(offsetof(HomogeneousWaterLidarResult, volume_bin) == 40);
static_assert(offsetof(HomogeneousWaterLidarResult, bottom_bin) == 44);

}  // namespace orvik::integrator
