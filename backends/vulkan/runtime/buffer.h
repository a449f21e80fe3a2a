// Device buffers: one VkBuffer with its own memory, persistently mapped when
// host visible, with bounds-checked upload and download.
#pragma once

#include <vulkan/vulkan.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "core/runtime/interrupt_poll.h"

namespace orvik::vulkan {

class VulkanContext;

// Memory property flags by value, as the backend passes them around.
inline constexpr VkMemoryPropertyFlags kHostCoherentMemory =
    VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
inline constexpr VkMemoryPropertyFlags kDeviceLocalHostCoherentMemory =
    kHostCoherentMemory | VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT;

// The usage of a plain storage buffer.
inline constexpr VkBufferUsageFlags kStorageUsage = VK_BUFFER_USAGE_STORAGE_BUFFER_BIT;

class Buffer {
public:
    Buffer() = default;
    Buffer(const VulkanContext& context, VkDeviceSize size, VkBufferUsageFlags usage, VkMemoryPropertyFlags required,
           VkMemoryPropertyFlags preferred = 0);
    ~Buffer() { release(); }
    Buffer(Buffer&& other) noexcept;
    Buffer& operator=(Buffer&& other) noexcept;
    Buffer(const Buffer&) = delete;
    Buffer& operator=(const Buffer&) = delete;

    void release() noexcept;
    VkDeviceAddress device_address() const;
    void upload(const void* source, VkDeviceSize bytes, VkDeviceSize offset);
    void download(void* destination, VkDeviceSize bytes, VkDeviceSize offset) const;

    const VulkanContext* context = nullptr;
    VkBuffer buffer = VK_NULL_HANDLE;
    VkDeviceMemory memory = VK_NULL_HANDLE;
    void* mapped = nullptr;
    VkDeviceSize size = 0;
    VkMemoryPropertyFlags memory_flags = 0;
};

// Capacity for a request of bytes: the current size doubled until it fits
// (an empty slot, current 0, starts at 256 bytes).
VkDeviceSize grown_buffer_size(VkDeviceSize current, VkDeviceSize bytes);

// The slot's buffer when it holds at least bytes; otherwise a larger one
// (grown_buffer_size) replaces it, contents not kept. The slot keeps its old
// buffer when creation fails.
Buffer& reserve_cached_buffer(std::unique_ptr<Buffer>& slot, const VulkanContext& context, VkDeviceSize bytes,
                              VkBufferUsageFlags usage);
// The same rule with the memory flags of the replacement given.
Buffer& reserve_cached_buffer(std::unique_ptr<Buffer>& slot, const VulkanContext& context, VkDeviceSize bytes,
                              VkBufferUsageFlags usage, VkMemoryPropertyFlags required,
                              VkMemoryPropertyFlags preferred);
// The rule for buffers only the device reads and writes (device-local).
Buffer& ensure_device_buffer(std::unique_ptr<Buffer>& slot, const VulkanContext& context, VkDeviceSize bytes,
                             VkBufferUsageFlags usage);
// The rule for transfer destinations the host reads (host-visible and
// coherent, host-cached where offered).
Buffer& ensure_readback_buffer(std::unique_ptr<Buffer>& slot, const VulkanContext& context, VkDeviceSize bytes);
// reserve_cached_buffer for transfer and storage use.
Buffer& ensure_buffer_capacity(std::unique_ptr<Buffer>& slot, const VulkanContext& context, VkDeviceSize bytes);

// The count values behind a host table's pointer as rows to upload; none
// for a null pointer or a count below 1.
template <class T>
std::vector<T> copy_of(const T* values, int64_t count) {
    return values != nullptr && count > 0 ? std::vector<T>(values, values + count) : std::vector<T>{};
}

// Uploads rows into the slot's storage buffer (reserve_cached_buffer), or
// the one row `absent` when there are none: every binding gets a buffer
// with content. Large rows go in chunks with a look for Ctrl-C between them
// (run_in_chunks): hundreds of megabytes take a second to copy into fresh
// pages, before the run's first pass.
template <class T>
Buffer& upload_cached_rows(std::unique_ptr<Buffer>& slot, const VulkanContext& context, const std::vector<T>& rows,
                           const T& absent = T{}) {
    const auto* data = reinterpret_cast<const char*>(rows.empty() ? &absent : rows.data());
    const VkDeviceSize bytes = sizeof(T) * (rows.empty() ? 1 : rows.size());
    Buffer& buffer = reserve_cached_buffer(slot, context, bytes, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT);
    run_in_chunks(static_cast<std::int64_t>(bytes), kChunkBytes,
                  [&](std::int64_t first, std::int64_t count) { buffer.upload(data + first, count, first); });
    return buffer;
}

// A recording that clears words_per_item x items 32-bit words from the
// buffer's start.
std::function<void(VkCommandBuffer)> record_zero_fill_command(Buffer& buffer, uint32_t words_per_item, uint32_t items);

}  // namespace orvik::vulkan
