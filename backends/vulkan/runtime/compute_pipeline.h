// Compute-pipeline families of _trace_vk: the layouts, pipelines and
// per-call descriptor sets of one kind of dispatch, and the dispatch grid of
// a linear range of workgroups.
#pragma once

#include <vulkan/vulkan.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "backends/vulkan/runtime/pipeline_registry.h"

namespace orvik::vulkan {

class Buffer;
class VulkanContext;

// Dispatches need at most this many workgroups along x; the rest goes to y.
inline constexpr uint32_t kMaxDispatchGroupsX = 65535;

struct DispatchGrid {
    uint32_t x = 0;
    uint32_t y = 0;
    uint32_t z = 1;
};

// ceil(items / workgroup_size).
uint32_t workgroup_count(uint64_t items, uint32_t workgroup_size);

// The grid of g workgroups: x = min(g, 65535), y = ceil(g / x) (0 for none),
// z = 1. Programs form the linear group as id.y * x + id.x and skip groups
// at or beyond g, so x travels in their push block.
DispatchGrid dispatch_grid(uint32_t workgroups);

// The Vulkan objects of one kind of dispatch: one set layout, one pipeline
// layout and the pipelines (variants) that run with them. The pipelines are
// the context's (VulkanContext::pipelines), made over a layout of the same
// shape.
struct PipelineFamily {
    VkDescriptorSetLayout set_layout = VK_NULL_HANDLE;
    VkPipelineLayout pipeline_layout = VK_NULL_HANDLE;
    std::vector<VkPipeline> pipelines;

    // Destroys the layouts and forgets the pipelines; safe on a partial family.
    void destroy(VkDevice device) noexcept;
};

// Creates the family's set layout ("vkCreateDescriptorSetLayout(" family
// ")") and pipeline layout ("vkCreatePipelineLayout(" family ")") of shape.
void create_family_layouts(const VulkanContext& context, PipelineFamily& family, const std::string& label,
                           const PipelineLayoutShape& shape);

// The context's compute pipeline of the SPIR-V file at path (read on every
// call) at entry with, when given, the 32-bit specialization constant 0, for
// layouts of shape: made on the first request, with errors
// "vkCreateShaderModule(" label ")" and "vkCreateComputePipelines(" label
// ")". The caller never destroys it.
VkPipeline create_compute_pipeline(const VulkanContext& context, const std::string& path,
                                   const PipelineLayoutShape& shape, const char* entry, const std::string& label,
                                   std::optional<uint32_t> specialization = std::nullopt);

// Creates the family's layouts (create_family_layouts) and its one pipeline
// from the program at path, entry "main"; a failure destroys what was made
// and leaves the family empty, to be made whole by the next call.
void create_program_family(const VulkanContext& context, PipelineFamily& family, const std::string& label,
                           const PipelineLayoutShape& shape, const std::string& path);

// One storage-buffer binding: a range of a buffer (VK_WHOLE_SIZE: to its end).
struct StorageBinding {
    const Buffer* buffer = nullptr;
    VkDeviceSize offset = 0;
    VkDeviceSize range = VK_WHOLE_SIZE;
};

// Throws std::runtime_error when a binding's range (bytes) is above the
// device's maxStorageBufferRange (limit): no descriptor could address it,
// and writing one anyway is undefined.
void check_storage_range(uint32_t binding, VkDeviceSize bytes, uint32_t limit);

// A descriptor pool that lives for one call, with its one set of the
// family's layout; the pool (and with it the set) goes with the object.
class CallDescriptorSet {
public:
    // Errors name the calls with `label` in parentheses when one is given.
    CallDescriptorSet(const VulkanContext& context, const PipelineFamily& family, uint32_t storage_buffers,
                      bool acceleration_structure, const std::string& label = "");
    ~CallDescriptorSet();
    CallDescriptorSet(const CallDescriptorSet&) = delete;
    CallDescriptorSet& operator=(const CallDescriptorSet&) = delete;

    // Writes storage buffers to bindings first_binding, first_binding + 1,
    // ...; checks every range against maxStorageBufferRange before writing.
    void write_storage_buffers(uint32_t first_binding, const std::vector<StorageBinding>& bindings);
    // Writes the acceleration structure of binding 0.
    void write_acceleration_structure(VkAccelerationStructureKHR structure);

    VkDescriptorSet set = VK_NULL_HANDLE;

private:
    const VulkanContext& context_;
    VkDescriptorPool pool_ = VK_NULL_HANDLE;
};

// The most items of item_bytes each that one storage binding may span
// (maxStorageBufferRange), in whole workgroups of workgroup_size items: a
// larger batch runs in parts, each bound at its own offset. Vulkan
// guarantees a range of at least 2^27 bytes, so a part holds at least one
// workgroup of records up to 2^21 / workgroup_size bytes.
uint32_t storage_range_items(const VulkanContext& context, VkDeviceSize item_bytes, uint32_t workgroup_size);

// A copy of bytes at offset from a buffer the shaders wrote to the same
// offset of a buffer the host reads.
struct HostReadback {
    const Buffer* source = nullptr;
    const Buffer* destination = nullptr;
    VkDeviceSize bytes = 0;
    VkDeviceSize offset = 0;
};

// Records the copies between a compute -> transfer barrier (shader writes
// to transfer reads) and a transfer -> host barrier (transfer writes to
// host reads).
void record_copies_to_host(VkCommandBuffer command_buffer, const std::vector<HostReadback>& copies);

// Records one global memory barrier from the source stages and accesses to
// the destination ones.
void record_memory_barrier(VkCommandBuffer command_buffer, VkPipelineStageFlags from_stages, VkAccessFlags from,
                           VkPipelineStageFlags to_stages, VkAccessFlags to);

// Records a barrier that makes compute-shader writes visible to later
// compute-shader reads and writes.
void record_compute_to_compute_barrier(VkCommandBuffer command_buffer);

// Records a zero fill of the first bytes (a multiple of 4) of buffer and a
// barrier that makes it visible to later compute-shader reads and writes.
void record_buffer_clear(VkCommandBuffer command_buffer, const Buffer& buffer, VkDeviceSize bytes);

// Records one dispatch of pipeline over grid with the set and push block.
void record_dispatch(VkCommandBuffer command_buffer, VkPipeline pipeline, VkPipelineLayout layout, VkDescriptorSet set,
                     const void* push, uint32_t push_bytes, DispatchGrid grid);

}  // namespace orvik::vulkan
