// The host side of the time-resolved LiDAR programs
// (time_resolved_active*.spv): which program a run takes, its dispatch grid
// and pulse batches, the packed records, and the unpacking of direct-mode
// returns. VulkanSceneManager::simulate_lidar runs them; the records are
// those of shaders/shared/lidar_records.h.
#pragma once

#include <vulkan/vulkan.h>

#include <array>
#include <cstdint>
#include <vector>

#include "backends/vulkan/runtime/compute_pipeline.h"
#include "backends/vulkan/shaders/shared/lidar_records.h"
#include "core/lidar_result.h"
#include "core/scene/material.h"

namespace orvik::vulkan {

// Program files of the three LiDAR programs.
inline constexpr char kLidarGeneralProgram[] = "time_resolved_active.spv";
inline constexpr char kLidarConstantProgram[] = "time_resolved_active_constant.spv";
inline constexpr char kLidarDirectConstantProgram[] = "time_resolved_active_direct_constant.spv";

// The program of a run: direct mode with the constant profile takes the
// direct-constant program, the constant profile the constant one, and every
// other run (direct mode included) the general one.
const char* select_lidar_program(bool constant_profile, bool direct_mode);

// The grid of `work_items` invocations in workgroups of 64, folded within
// 65,535 groups along x (dispatch_grid); std::overflow_error when the groups
// exceed 32 bits.
DispatchGrid lidar_dispatch_grid(uint64_t work_items);

// The LiDAR record of a material: word 3 is energy_policy in the constant
// profile and the closure index in the general one.
LidarMaterialRecord pack_lidar_material(const SceneMaterial& material, bool constant_profile, int32_t energy_policy);

// Where the arrays of the packed table buffer start: the first at byte 0,
// each following one at the first multiple of 256 at or after the end of the
// previous one.
template <size_t N>
std::array<VkDeviceSize, N> lidar_table_offsets(const std::array<VkDeviceSize, N>& sizes) {
    std::array<VkDeviceSize, N> offsets{};
    VkDeviceSize end = 0;
    for (size_t i = 0; i < N; ++i) {
        offsets[i] = i == 0 ? 0 : (end + 255) / 256 * 256;
        end = offsets[i] + sizes[i];
    }
    return offsets;
}

// Pulses per dispatch so that a batch's waveform rows (pulse_bytes each)
// stay within range_limit bytes and every batch starts at a multiple of
// `alignment` bytes in the waveform and in the 16-byte pulse tables; all
// pulses when they fit at once. Throws std::runtime_error "Vulkan LiDAR
// waveform of one pulse exceeds the device's maxStorageBufferRange" when no
// aligned batch fits.
uint32_t lidar_batch_pulses(uint32_t num_pulses, VkDeviceSize pulse_bytes, VkDeviceSize range_limit,
                            VkDeviceSize alignment);

// Footprint sub-rays of each of `pulses` pulses in one waveform pass: about
// 262,144 sub-rays a submission, at least 1 and at most `samples`.
uint32_t lidar_pass_samples(uint32_t pulses, uint32_t samples);

// The number of direct-mode records to read: the device's counter, at most
// one record per pulse.
int32_t lidar_return_count(uint32_t counter, int32_t num_pulses);

// Appends count points (x, y, z, intensity, 1, 1, range, pulse index) from
// the direct-mode return records (x, y, z, intensity, pulse index, range);
// count <= 0 appends nothing.
void unpack_direct_lidar_returns(const float* records, int32_t count, LidarFloats& points);

// The first count return records (6 floats each) ordered by pulse index:
// the device appends them in the order its invocations finish.
void sort_direct_lidar_returns(std::vector<float>& records, int32_t count);

}  // namespace orvik::vulkan
