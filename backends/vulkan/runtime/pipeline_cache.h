// The pipeline cache file: one per device and driver build, read when a
// context opens and replaced whole when it is written.
#pragma once

#include <vulkan/vulkan.h>

#include <cstdint>
#include <string>
#include <vector>

namespace orvik::vulkan {

// Files outside 1..kMaxPipelineCacheBytes bytes are neither read nor written.
inline constexpr uint64_t kMaxPipelineCacheBytes = uint64_t{1} << 28;

// "pipeline-VVVVVVVV-DDDDDDDD-<32 hex digits of the cache UUID>.bin".
std::string format_pipeline_cache_file_name(uint32_t vendor_id, uint32_t device_id,
                                            const uint8_t (&uuid)[VK_UUID_SIZE]);
std::string pipeline_cache_file_name(VkPhysicalDevice device);

// The file's bytes, or none when it is missing, unreadable or of a size
// outside the limits.
std::vector<char> read_pipeline_cache_file(const std::string& path);

// Writes the bytes to a temporary file beside location and renames it over
// location, so readers see the old file or the new one, never a mix and
// never none. Returns false on any failure and never throws.
bool write_pipeline_cache_file(const std::string& location, const std::vector<char>& data) noexcept;

}  // namespace orvik::vulkan
