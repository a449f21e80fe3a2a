/*
 * Names, reads and replaces the file that keeps a device's pipeline cache between runs. Failures
 * to read or write are reported as empty bytes or false rather than thrown as file errors, so a
 * caller can carry on without a cache.
 */
#include "backends/vulkan/runtime/pipeline_cache.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <system_error>

namespace orvik::vulkan {

namespace fs = std::filesystem;

// Vendor 0x10de and device 0x2684 give a name starting "pipeline-000010de-00002684-". The zero
// padding keeps every name the same length.
std::string format_pipeline_cache_file_name(uint32_t vendor_id, uint32_t device_id,
                                            const uint8_t (&uuid)[VK_UUID_SIZE]) {
    char ids[32];
    std::snprintf(ids, sizeof ids, "%08x-%08x-", vendor_id, device_id);
    std::string name = std::string("pipeline-") + ids;
    for (uint8_t byte : uuid) {
        char hex[3];
        std::snprintf(hex, sizeof hex, "%02x", byte);
        name += hex;
    }
    return name + ".bin";
}

std::string pipeline_cache_file_name(VkPhysicalDevice device) {
    VkPhysicalDeviceProperties props;
    vkGetPhysicalDeviceProperties(device, &props);
    return format_pipeline_cache_file_name(props.vendorID, props.deviceID, props.pipelineCacheUUID);
}

std::vector<char> read_pipeline_cache_file(const std::string& path) {
    std::error_code ec;
    const uintmax_t size = fs::file_size(path, ec);
    if (ec || size == 0 || size > kMaxPipelineCacheBytes) return {};
    std::ifstream in(path, std::ios::binary);
    if (!in) return {};
    std::vector<char> bytes(static_cast<size_t>(size));
    // A file that shrank after its size was taken fails here, so a partial cache is not returned.
    if (!in.read(bytes.data(), static_cast<std::streamsize>(size))) return {};
    return bytes;
}

bool write_pipeline_cache_file(const std::string& location, const std::vector<char>& data) noexcept {
    try {
        // The random suffix keeps concurrent writers from sharing a temporary file.
        const std::string temporary = location + ".tmp." + std::to_string(std::random_device{}());
        {
            std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
            if (!out) return false;
            if (!out.write(data.data(), static_cast<std::streamsize>(data.size()))) return false;
            // Closing flushes buffered bytes, so a late write error shows up before the rename can
            // replace the old file.
            out.close();
            if (!out) return false;
        }
        // rename replaces the old file in one step; removing it first would
        // lose the cache whenever the rename then failed.
        std::error_code ec;
        fs::rename(temporary, location, ec);
        if (ec) {
            fs::remove(temporary, ec);
            return false;
        }
        return true;
    } catch (...) {
        return false;
    }
}

}  // namespace orvik::vulkan
