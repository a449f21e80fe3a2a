/*
 * Builds the layouts and pipelines of compute programs, fills descriptor sets that live for one
 * call, and records dispatches, barriers, copies and clears into command buffers that the caller
 * submits. A PipelineFamily owns its two layouts, but its pipelines belong to the context's
 * registry, so destroying a family only forgets those handles. Control usually runs from
 * create_program_family through a CallDescriptorSet, whose bindings are written before its set is
 * bound, to record_dispatch. Failures surface as exceptions that carry the Vulkan call and, where
 * one is given, a label.
 */
#include "backends/vulkan/runtime/compute_pipeline.h"

#include <stdexcept>

#include "backends/vulkan/runtime/buffer.h"
#include "backends/vulkan/runtime/check_vk.h"
#include "backends/vulkan/runtime/context.h"
#include "backends/vulkan/runtime/shader_files.h"

namespace orvik::vulkan {

// Rounds up in 64 bits, so the sum does not wrap for 32-bit item counts: 130 items in groups of 64
// give 193 / 64 = 3, and 0 items give 63 / 64 = 0. workgroup_size must not be 0.
uint32_t workgroup_count(uint64_t items, uint32_t workgroup_size) {
    const uint64_t groups = (items + workgroup_size - 1) / workgroup_size;
    if (groups > UINT32_MAX) {
        throw std::overflow_error("Vulkan dispatch workgroup count exceeds native device indexing");
    }
    return static_cast<uint32_t>(groups);
}

DispatchGrid dispatch_grid(uint32_t workgroups) {
    DispatchGrid grid;
    grid.x = workgroups < kMaxDispatchGroupsX ? workgroups : kMaxDispatchGroupsX;
    // With 65536 groups x is 65535 and y is 131070 / 65535 = 2, so the program has to skip the
    // surplus ids. The sum is widened because a count near the 32-bit limit would wrap, and zero
    // is handled first because x is then 0 and cannot divide.
    grid.y = workgroups == 0 ? 0 : static_cast<uint32_t>((uint64_t{workgroups} + grid.x - 1) / grid.x);
    return grid;
}

void PipelineFamily::destroy(VkDevice device) noexcept {
    // The registry still holds these pipelines and may hand them out again, so they are dropped
    // without a destroy call. Nulling the layouts below makes a second call do nothing.
    pipelines.clear();
    if (pipeline_layout != VK_NULL_HANDLE) vkDestroyPipelineLayout(device, pipeline_layout, nullptr);
    if (set_layout != VK_NULL_HANDLE) vkDestroyDescriptorSetLayout(device, set_layout, nullptr);
    pipeline_layout = VK_NULL_HANDLE;
    set_layout = VK_NULL_HANDLE;
}

void create_family_layouts(const VulkanContext& context, PipelineFamily& family, const std::string& label,
                           const PipelineLayoutShape& shape) {
    // No cleanup happens here: when this throws, any handle already stored in the family stays
    // there for the caller to destroy, as create_program_family does.
    const VulkanCreation created =
        create_shaped_layouts(context.device(), shape, family.set_layout, family.pipeline_layout);
    if (!created.ok()) check_vk(created.result, std::string(created.call) + "(" + label + ")");
}

VkPipeline create_compute_pipeline(const VulkanContext& context, const std::string& path,
                                   const PipelineLayoutShape& shape, const char* entry, const std::string& label,
                                   std::optional<uint32_t> specialization) {
    const std::vector<uint32_t> code = read_spirv_file(path);
    check_spirv_header(code, path, "vkCreateShaderModule(" + label + ")");
    VkPipeline pipeline = VK_NULL_HANDLE;
    // The lookup is given the code words, entry, constant and shape, but neither path nor label;
    // those two serve the error texts.
    const VulkanCreation created = context.pipelines.find_or_create(context.device(), context.pipeline_cache, code,
                                                                    entry, specialization, shape, pipeline);
    if (!created.ok()) check_vk(created.result, std::string(created.call) + "(" + label + ")");
    return pipeline;
}

void check_storage_range(uint32_t binding, VkDeviceSize bytes, uint32_t limit) {
    // The limit itself is allowed; only a range above it is refused.
    if (bytes > limit) {
        throw std::runtime_error("Vulkan: storage buffer binding " + std::to_string(binding) + " spans " +
                                 std::to_string(bytes) + " bytes, above the device's maxStorageBufferRange of " +
                                 std::to_string(limit) + " bytes");
    }
}

CallDescriptorSet::CallDescriptorSet(const VulkanContext& context, const PipelineFamily& family,
                                     uint32_t storage_buffers, bool acceleration_structure, const std::string& label)
    : context_(context) {
    const std::string suffix = label.empty() ? "" : "(" + label + ")";
    VkDescriptorPoolSize sizes[2];
    // Only the descriptor types in use get a pool size, packed from index 0, so the pool holds
    // just what the one set needs.
    uint32_t size_count = 0;
    if (storage_buffers > 0) sizes[size_count++] = {VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, storage_buffers};
    if (acceleration_structure) sizes[size_count++] = {VK_DESCRIPTOR_TYPE_ACCELERATION_STRUCTURE_KHR, 1};
    VkDescriptorPoolCreateInfo pool_info{VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO};
    pool_info.maxSets = 1;
    pool_info.poolSizeCount = size_count;
    pool_info.pPoolSizes = sizes;
    const std::optional<VkResult> injected = context.take_injected_failure("vkCreateDescriptorPool");
    check_vk(injected ? *injected : vkCreateDescriptorPool(context.device(), &pool_info, nullptr, &pool_),
             "vkCreateDescriptorPool" + suffix);
    VkDescriptorSetAllocateInfo allocate{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO};
    allocate.descriptorPool = pool_;
    allocate.descriptorSetCount = 1;
    allocate.pSetLayouts = &family.set_layout;
    const VkResult result = vkAllocateDescriptorSets(context.device(), &allocate, &set);
    if (result != VK_SUCCESS) {
        // A constructor that throws does not run its own destructor, so the pool has to go here,
        // before check_vk raises the error.
        vkDestroyDescriptorPool(context.device(), pool_, nullptr);
        check_vk(result, "vkAllocateDescriptorSets" + suffix);
    }
}

// Destroying the pool frees the set, so the object must outlive the execution of all command
// buffers that bind it.
CallDescriptorSet::~CallDescriptorSet() { vkDestroyDescriptorPool(context_.device(), pool_, nullptr); }

void CallDescriptorSet::write_storage_buffers(uint32_t first_binding, const std::vector<StorageBinding>& bindings) {
    VkPhysicalDeviceProperties properties;
    vkGetPhysicalDeviceProperties(context_.physical_device, &properties);
    // Both vectors get their full size up front because each write keeps a pointer into infos;
    // growing infos in the loop would leave earlier pointers dangling.
    std::vector<VkDescriptorBufferInfo> infos(bindings.size());
    std::vector<VkWriteDescriptorSet> writes(bindings.size());
    for (size_t i = 0; i < bindings.size(); ++i) {
        const StorageBinding& b = bindings[i];
        const uint32_t binding = first_binding + static_cast<uint32_t>(i);
        // VK_WHOLE_SIZE is a marker with all bits set and would fail the limit check as it stands,
        // so the real span is worked out: a 1024-byte buffer at offset 256 spans 768. The
        // descriptor itself still gets the marker.
        const VkDeviceSize bytes = b.range == VK_WHOLE_SIZE ? b.buffer->size - b.offset : b.range;
        check_storage_range(binding, bytes, properties.limits.maxStorageBufferRange);
        infos[i] = {b.buffer->buffer, b.offset, b.range};
        writes[i] = {VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET};
        writes[i].dstSet = set;
        writes[i].dstBinding = binding;
        writes[i].descriptorCount = 1;
        writes[i].descriptorType = VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
        writes[i].pBufferInfo = &infos[i];
    }
    // One update after the loop means that a range refused by the check leaves the whole set
    // unwritten.
    vkUpdateDescriptorSets(context_.device(), static_cast<uint32_t>(writes.size()), writes.data(), 0, nullptr);
}

void CallDescriptorSet::write_acceleration_structure(VkAccelerationStructureKHR structure) {
    VkWriteDescriptorSetAccelerationStructureKHR as_info{
        VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET_ACCELERATION_STRUCTURE_KHR};
    as_info.accelerationStructureCount = 1;
    as_info.pAccelerationStructures = &structure;
    VkWriteDescriptorSet write{VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET};
    // The handle travels in the pNext chain instead of pBufferInfo. Vulkan reads the chain before
    // the update returns, so pointers to locals are enough.
    write.pNext = &as_info;
    write.dstSet = set;
    write.dstBinding = 0;
    write.descriptorCount = 1;
    write.descriptorType = VK_DESCRIPTOR_TYPE_ACCELERATION_STRUCTURE_KHR;
    vkUpdateDescriptorSets(context_.device(), 1, &write, 0, nullptr);
}

void record_dispatch(VkCommandBuffer command_buffer, VkPipeline pipeline, VkPipelineLayout layout, VkDescriptorSet set,
                     const void* push, uint32_t push_bytes, DispatchGrid grid) {
    vkCmdBindPipeline(command_buffer, VK_PIPELINE_BIND_POINT_COMPUTE, pipeline);
    vkCmdBindDescriptorSets(command_buffer, VK_PIPELINE_BIND_POINT_COMPUTE, layout, 0, 1, &set, 0, nullptr);
    // Vulkan does not allow a push of zero bytes, so programs without a push block skip the
    // command.
    if (push_bytes > 0) vkCmdPushConstants(command_buffer, layout, VK_SHADER_STAGE_COMPUTE_BIT, 0, push_bytes, push);
    // An empty grid leaves the binds recorded but launches nothing.
    if (grid.x > 0 && grid.y > 0) vkCmdDispatch(command_buffer, grid.x, grid.y, grid.z);
}

void create_program_family(const VulkanContext& context, PipelineFamily& family, const std::string& label,
                           const PipelineLayoutShape& shape, const std::string& path) {
    try {
        create_family_layouts(context, family, label, shape);
        family.pipelines.push_back(create_compute_pipeline(context, path, shape, "main", label));
    } catch (...) {
        // Resetting the handles matters for a retry: new layouts would otherwise overwrite live
        // ones and leak them.
        family.destroy(context.device());
        throw;
    }
}

uint32_t storage_range_items(const VulkanContext& context, VkDeviceSize item_bytes, uint32_t workgroup_size) {
    VkPhysicalDeviceProperties properties;
    vkGetPhysicalDeviceProperties(context.physical_device, &properties);
    // Both divisions round down to whole groups: a limit of 134217728 bytes with 12-byte items and
    // groups of 64 gives 11184810 items, 174762 groups and so 11184768 items. If not even one
    // group fits, the next line still counts one, so the result is not zero.
    const VkDeviceSize groups = properties.limits.maxStorageBufferRange / item_bytes / workgroup_size;
    const VkDeviceSize items = (groups > 0 ? groups : 1) * workgroup_size;
    return static_cast<uint32_t>(items < UINT32_MAX ? items : UINT32_MAX / workgroup_size * workgroup_size);
}

void record_memory_barrier(VkCommandBuffer command_buffer, VkPipelineStageFlags from_stages, VkAccessFlags from,
                           VkPipelineStageFlags to_stages, VkAccessFlags to) {
    // A global barrier names no buffer, so one covers all memory the given stages and accesses
    // touch.
    const VkMemoryBarrier barrier{VK_STRUCTURE_TYPE_MEMORY_BARRIER, nullptr, from, to};
    vkCmdPipelineBarrier(command_buffer, from_stages, to_stages, 0, 1, &barrier, 0, nullptr, 0, nullptr);
}

void record_copies_to_host(VkCommandBuffer command_buffer, const std::vector<HostReadback>& copies) {
    record_memory_barrier(command_buffer, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, VK_ACCESS_SHADER_WRITE_BIT,
                          VK_PIPELINE_STAGE_TRANSFER_BIT, VK_ACCESS_TRANSFER_READ_BIT);
    for (const HostReadback& copy : copies) {
        const VkBufferCopy region{copy.offset, copy.offset, copy.bytes};
        vkCmdCopyBuffer(command_buffer, copy.source->buffer, copy.destination->buffer, 1, &region);
    }
    // Waiting on a fence does not by itself make transfer writes visible to the host; this barrier
    // does, and one serves all the copies.
    record_memory_barrier(command_buffer, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_ACCESS_TRANSFER_WRITE_BIT,
                          VK_PIPELINE_STAGE_HOST_BIT, VK_ACCESS_HOST_READ_BIT);
}

void record_compute_to_compute_barrier(VkCommandBuffer command_buffer) {
    // Only writes need to be made visible; for a write after an earlier read, the ordering of the
    // two stages is enough.
    record_memory_barrier(command_buffer, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, VK_ACCESS_SHADER_WRITE_BIT,
                          VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, VK_ACCESS_SHADER_READ_BIT | VK_ACCESS_SHADER_WRITE_BIT);
}

void record_buffer_clear(VkCommandBuffer command_buffer, const Buffer& buffer, VkDeviceSize bytes) {
    // A fill counts as a transfer, hence the transfer stage in the barrier after it. Nothing here
    // orders the fill behind earlier shader work on the same buffer; a caller that needs this
    // records a barrier first.
    vkCmdFillBuffer(command_buffer, buffer.buffer, 0, bytes, 0u);
    record_memory_barrier(command_buffer, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_ACCESS_TRANSFER_WRITE_BIT,
                          VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, VK_ACCESS_SHADER_READ_BIT | VK_ACCESS_SHADER_WRITE_BIT);
}

}  // namespace orvik::vulkan
