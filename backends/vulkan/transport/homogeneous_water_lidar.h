// The homogeneous-water (bathymetric) LiDAR diagnostic on the device: one
// invocation of a kernel file the caller names, with a pipeline built for
// the call and gone after it.
#pragma once

#include <vulkan/vulkan.h>

#include <cstdint>
#include <string>
#include <vector>

#include "models/homogeneous_water_lidar.h"

namespace orvik::vulkan {

class VulkanContext;

// Throws std::runtime_error "Vulkan bathymetric LiDAR: " + call + " failed
// (" + code + "). No fallback was performed." unless result is VK_SUCCESS.
void throw_bathymetric_lidar_error(VkResult result, const std::string& call);

// The kernel's SPIR-V words. Throws std::runtime_error "Vulkan bathymetric
// LiDAR shader is missing: " + path (cannot be opened) or "... is invalid: "
// + path (below 20 bytes, not whole words, unreadable, or a first word
// other than the SPIR-V magic), each ending ". No fallback was performed."
std::vector<uint32_t> load_bathymetric_lidar_shader(const std::string& path);

// Runs the kernel at spirv_path (entry "homogeneousWaterLidar") once on the
// request. The execution names executor
// "vulkan.slang.homogeneous_water_lidar" (workflow lidar_waveform, native);
// pipeline_create_jit_seconds covers loading and pipeline creation,
// dispatch_seconds the submit and the readback. Every object of the call is
// destroyed before it returns or throws.
integrator::HomogeneousWaterLidarRun run_homogeneous_water_lidar(
    VulkanContext& context, const std::string& spirv_path, const integrator::HomogeneousWaterLidarRequest& request);

}  // namespace orvik::vulkan
