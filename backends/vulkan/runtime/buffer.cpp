/*
 * Owns Vulkan buffers together with their memory and moves bytes between them and the host. A
 * Buffer creates, binds and, where its memory is host visible, maps itself once for its lifetime;
 * upload and download then copy through that mapping, with a flush or invalidate when the memory
 * is not coherent. The reserve and ensure functions keep a Buffer in a caller's slot and replace
 * it by a larger one when a request no longer fits. A null context marks a Buffer that owns
 * nothing.
 */
#include "backends/vulkan/runtime/buffer.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>

#include "backends/vulkan/runtime/check_vk.h"
#include "backends/vulkan/runtime/context.h"

namespace orvik::vulkan {

namespace {

constexpr VkDeviceSize kFirstCachedBufferBytes = 256;
// For buffers that shaders access as storage and that copy or fill commands may read or write.
constexpr VkBufferUsageFlags kTransferStorageUsage =
    VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT | VK_BUFFER_USAGE_STORAGE_BUFFER_BIT;

// Checks shared by upload and download, in the order callers rely on.
void check_host_range(const Buffer& b, const void* host, VkDeviceSize bytes, VkDeviceSize offset,
                      const char* outside_message) {
    if ((b.memory_flags & VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT) == 0) {
        throw std::runtime_error("Vulkan: buffer memory is not host visible");
    }
    // The range is tested by subtraction, since offset + bytes could wrap around. For a size of
    // 256 and an offset of 200, 56 bytes pass and 57 are refused. A null host pointer is refused
    // even for zero bytes.
    if (host == nullptr || offset > b.size || bytes > b.size - offset) throw std::out_of_range(outside_message);
    if (b.mapped == nullptr) throw std::runtime_error("Vulkan: host-visible buffer is not mapped");
}

VkMappedMemoryRange mapped_range(const Buffer& b, VkDeviceSize bytes, VkDeviceSize offset) {
    VkMappedMemoryRange range{VK_STRUCTURE_TYPE_MAPPED_MEMORY_RANGE};
    range.memory = b.memory;
    range.offset = offset;
    range.size = bytes;
    return range;
}

// The largest single allocation the device promises to take.
VkDeviceSize max_allocation_bytes(VkPhysicalDevice physical_device) {
    VkPhysicalDeviceMaintenance3Properties limits{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_MAINTENANCE_3_PROPERTIES};
    VkPhysicalDeviceProperties2 properties{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2};
    // The limit is returned through the chained structure, so it must be linked before the query.
    properties.pNext = &limits;
    vkGetPhysicalDeviceProperties2(physical_device, &properties);
    return limits.maxMemoryAllocationSize;
}

}  // namespace

// The memory flags start as the required ones and become the preferred ones if such a type exists.
// They record what was asked for, not all the properties of the chosen type, and they decide
// whether the buffer is mapped and needs flushing.
Buffer::Buffer(const VulkanContext& ctx, VkDeviceSize bytes, VkBufferUsageFlags usage, VkMemoryPropertyFlags required,
               VkMemoryPropertyFlags preferred)
    : context(&ctx), size(bytes), memory_flags(required) {
    if (bytes == 0) {
        context = nullptr;
        throw std::invalid_argument("Vulkan buffer size must be non-zero");
    }
    try {
        ctx.require_usable_device();
        // Above it a driver may fail in any way, or not at all.
        const VkDeviceSize limit = max_allocation_bytes(ctx.physical_device);
        if (bytes > limit) {
            throw std::runtime_error("Vulkan: a buffer of " + std::to_string(bytes) +
                                     " bytes exceeds the device's maxMemoryAllocationSize of " + std::to_string(limit) +
                                     " bytes");
        }
        const VkDevice device = ctx.device();
        VkBufferCreateInfo info{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
        info.size = bytes;
        info.usage = usage;
        info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
        check_vk(vkCreateBuffer(device, &info, nullptr, &buffer), "vkCreateBuffer");

        VkMemoryRequirements requirements;
        vkGetBufferMemoryRequirements(device, buffer, &requirements);
        // This lookup runs even when a preferred kind is given, so a device without the required
        // kind throws here. The preferred flags replace the required ones rather than adding to
        // them, so a caller must repeat in them whatever it still needs.
        uint32_t type = ctx.find_memory_type(requirements.memoryTypeBits, required);
        if (preferred != 0) {
            try {
                type = ctx.find_memory_type(requirements.memoryTypeBits, preferred);
                memory_flags = preferred;
            } catch (const std::runtime_error&) {
                // No memory of the preferred kind: the required kind serves.
            }
        }

        VkMemoryAllocateFlagsInfo address_flags{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_FLAGS_INFO};
        address_flags.flags = VK_MEMORY_ALLOCATE_DEVICE_ADDRESS_BIT;
        VkMemoryAllocateInfo alloc{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO};
        // Vulkan demands this allocation flag for memory bound to a buffer whose device address
        // may be queried.
        if (usage & VK_BUFFER_USAGE_SHADER_DEVICE_ADDRESS_BIT) alloc.pNext = &address_flags;
        // The driver's requirement can exceed the requested bytes; size keeps the request, and
        // range checks use that.
        alloc.allocationSize = requirements.size;
        alloc.memoryTypeIndex = type;
        // An injected result stands in for the allocation call, so memory stays null and the error
        // takes the same path as a real failure.
        const std::optional<VkResult> injected = ctx.take_injected_failure("vkAllocateMemory");
        check_vk(injected ? *injected : vkAllocateMemory(device, &alloc, nullptr, &memory), "vkAllocateMemory");
        check_vk(vkBindBufferMemory(device, buffer, memory, 0), "vkBindBufferMemory");
        if (memory_flags & VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT) {
            check_vk(vkMapMemory(device, memory, 0, VK_WHOLE_SIZE, 0, &mapped), "vkMapMemory(persistent buffer)");
        }
    } catch (...) {
        // A constructor that throws does not run the destructor, so whatever was created so far is
        // released here. release() skips null handles, which makes it fit a failure at any step.
        release();
        throw;
    }
}

Buffer::Buffer(Buffer&& other) noexcept { *this = std::move(other); }

// Frees what this buffer holds, then takes over the handles and the mapping. The source is left
// with a null context, so releasing it later does nothing and no handle is freed twice. The mapped
// address stays valid, because the memory itself does not move.
Buffer& Buffer::operator=(Buffer&& other) noexcept {
    if (this == &other) return *this;
    release();
    context = other.context;
    buffer = other.buffer;
    memory = other.memory;
    mapped = other.mapped;
    size = other.size;
    memory_flags = other.memory_flags;
    other.context = nullptr;
    other.buffer = VK_NULL_HANDLE;
    other.memory = VK_NULL_HANDLE;
    other.mapped = nullptr;
    other.size = 0;
    other.memory_flags = 0;
    return *this;
}

// May be called repeatedly: the first call clears the context and later ones return at once. The
// device must still exist, and the GPU must no longer be using the buffer.
void Buffer::release() noexcept {
    if (context == nullptr) return;
    const VkDevice device = context->device();
    if (buffer != VK_NULL_HANDLE) vkDestroyBuffer(device, buffer, nullptr);
    if (memory != VK_NULL_HANDLE) {
        if (mapped != nullptr) vkUnmapMemory(device, memory);
        vkFreeMemory(device, memory, nullptr);
    }
    context = nullptr;
    buffer = VK_NULL_HANDLE;
    memory = VK_NULL_HANDLE;
    mapped = nullptr;
    size = 0;
}

// Valid for buffers created with the shader device address usage, as Vulkan requires.
VkDeviceAddress Buffer::device_address() const {
    VkBufferDeviceAddressInfo info{VK_STRUCTURE_TYPE_BUFFER_DEVICE_ADDRESS_INFO};
    info.buffer = buffer;
    return vkGetBufferDeviceAddress(context->device(), &info);
}

void Buffer::upload(const void* source, VkDeviceSize bytes, VkDeviceSize offset) {
    check_host_range(*this, source, bytes, offset, "Vulkan: buffer upload is outside allocation");
    std::memcpy(static_cast<char*>(mapped) + offset, source, bytes);
    // Without coherent memory the device may not see the host's writes until they are flushed, so
    // this follows the copy.
    if ((memory_flags & VK_MEMORY_PROPERTY_HOST_COHERENT_BIT) == 0) {
        const VkMappedMemoryRange range = mapped_range(*this, bytes, offset);
        check_vk(vkFlushMappedMemoryRanges(context->device(), 1, &range), "vkFlushMappedMemoryRanges");
    }
}

void Buffer::download(void* destination, VkDeviceSize bytes, VkDeviceSize offset) const {
    check_host_range(*this, destination, bytes, offset, "Vulkan: buffer download is outside allocation");
    // The reverse of upload: the invalidate must precede the copy, or the host could read stale
    // cached bytes.
    if ((memory_flags & VK_MEMORY_PROPERTY_HOST_COHERENT_BIT) == 0) {
        const VkMappedMemoryRange range = mapped_range(*this, bytes, offset);
        check_vk(vkInvalidateMappedMemoryRanges(context->device(), 1, &range), "vkInvalidateMappedMemoryRanges");
    }
    std::memcpy(destination, static_cast<const char*>(mapped) + offset, bytes);
    // A poisoned download replaces the data with 0xFF bytes, which read as NaN in a float and as
    // -1 in a signed integer.
    if (context->take_poisoned_download()) std::memset(destination, 0xFF, bytes);
}

// Doubles the current size at least once, then until the request fits: from 0, a request of 1000
// goes 256, 512, 1024; from 1024, it gives 2048. Keeping both inputs within half the range means
// that no doubling can overflow.
VkDeviceSize grown_buffer_size(VkDeviceSize current, VkDeviceSize bytes) {
    constexpr VkDeviceSize kLargest = ~VkDeviceSize{0} / 2;
    if (current > kLargest || bytes > kLargest) throw std::overflow_error("Vulkan cached buffer byte overflow");
    VkDeviceSize size = current == 0 ? kFirstCachedBufferBytes : current * 2;
    while (size < bytes) size *= 2;
    return size;
}

// With 800 bytes held, a limit of 1000 and a request of 900, doubling gives 1600 and the limit
// cuts it to 1000. A request of 1200 stays 1200 and is refused by the constructor.
Buffer& reserve_cached_buffer(std::unique_ptr<Buffer>& slot, const VulkanContext& context, VkDeviceSize bytes,
                              VkBufferUsageFlags usage, VkMemoryPropertyFlags required,
                              VkMemoryPropertyFlags preferred) {
    // Only the size is compared, so one slot should be used with the same usage and memory flags
    // throughout.
    if (slot && slot->context != nullptr && slot->size >= bytes) return *slot;
    const VkDeviceSize current = slot && slot->context != nullptr ? slot->size : 0;
    // Growth stops at the allocation limit; only the request itself may pass it.
    const VkDeviceSize size =
        std::max(bytes, std::min(grown_buffer_size(current, bytes), max_allocation_bytes(context.physical_device)));
    // The new buffer is complete before the old one is replaced, so a failure leaves the slot as
    // it was, at the price of both existing for a moment. The old contents are not copied, and
    // references to the old buffer become invalid.
    auto grown = std::make_unique<Buffer>(context, size, usage, required, preferred);
    slot = std::move(grown);
    return *slot;
}

Buffer& reserve_cached_buffer(std::unique_ptr<Buffer>& slot, const VulkanContext& context, VkDeviceSize bytes,
                              VkBufferUsageFlags usage) {
    return reserve_cached_buffer(slot, context, bytes, usage, kHostCoherentMemory, kDeviceLocalHostCoherentMemory);
}

// Asks for device-local memory alone, so the buffer is not mapped and upload and download refuse
// it, even if the chosen type happens to be host visible.
Buffer& ensure_device_buffer(std::unique_ptr<Buffer>& slot, const VulkanContext& context, VkDeviceSize bytes,
                             VkBufferUsageFlags usage) {
    return reserve_cached_buffer(slot, context, bytes, usage, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT, 0);
}

// Cached memory is preferred because host reads from uncached memory are slow; coherent memory
// serves otherwise.
Buffer& ensure_readback_buffer(std::unique_ptr<Buffer>& slot, const VulkanContext& context, VkDeviceSize bytes) {
    return reserve_cached_buffer(slot, context, bytes, VK_BUFFER_USAGE_TRANSFER_DST_BIT, kHostCoherentMemory,
                                 kHostCoherentMemory | VK_MEMORY_PROPERTY_HOST_CACHED_BIT);
}

Buffer& ensure_buffer_capacity(std::unique_ptr<Buffer>& slot, const VulkanContext& context, VkDeviceSize bytes) {
    return reserve_cached_buffer(slot, context, bytes, kTransferStorageUsage);
}

// The size is checked now, but the fill is recorded when the returned function runs. That function
// holds a reference, so the Buffer must outlive it. 3 words for each of 10 items clear 120 bytes.
std::function<void(VkCommandBuffer)> record_zero_fill_command(Buffer& buffer, uint32_t words_per_item, uint32_t items) {
    const VkDeviceSize bytes = VkDeviceSize{words_per_item} * items * 4;
    if (bytes > buffer.size) throw std::out_of_range("Vulkan: zero fill is outside allocation");
    return [&buffer, bytes](VkCommandBuffer command_buffer) {
        // A fill of zero bytes is not a valid command; there is nothing to clear.
        if (bytes != 0) vkCmdFillBuffer(command_buffer, buffer.buffer, 0, bytes, 0);
    };
}

}  // namespace orvik::vulkan
