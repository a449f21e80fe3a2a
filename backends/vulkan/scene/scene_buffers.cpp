/*
 * Keeps Vulkan handles of different types in one fixed table, each stored as 64 bits with a tag
 * for its kind. The setters share one store that refuses a taken slot, and the getters check the
 * tag before casting back, so a handle is not read as another type. Layouts belong to the table
 * until destroy; pipelines are only remembered, and forgetting one lets its slot be filled again
 * while its layouts stay.
 */
#include "backends/vulkan/scene/scene_buffers.h"

#include <stdexcept>

namespace orvik::vulkan {

namespace {

// Non-dispatchable handles are 64-bit values on every platform.
template <class Handle>
uint64_t handle_bits(Handle handle) {
    return reinterpret_cast<uint64_t>(handle);
}

template <class Handle>
Handle from_bits(uint64_t bits) {
    return reinterpret_cast<Handle>(bits);
}

}  // namespace

const PipelineHandleTable::Entry& PipelineHandleTable::entry(size_t slot) const {
    if (slot >= kSlots) throw std::out_of_range("Vulkan pipeline handle slot is outside the table");
    return entries_[slot];
}

void PipelineHandleTable::store(size_t slot, Kind kind, uint64_t handle) {
    // entry checks the range first, so the write below needs no check. A null handle does not take
    // the slot, which stays empty for a later set.
    if (entry(slot).kind != Kind::empty) throw std::logic_error("Vulkan pipeline handle slot is already taken");
    if (handle != 0) entries_[slot] = {kind, handle};
}

void PipelineHandleTable::set(size_t slot, VkDescriptorSetLayout handle) {
    store(slot, Kind::set_layout, handle_bits(handle));
}
void PipelineHandleTable::set(size_t slot, VkPipelineLayout handle) {
    store(slot, Kind::pipeline_layout, handle_bits(handle));
}
void PipelineHandleTable::set(size_t slot, VkPipeline handle) { store(slot, Kind::pipeline, handle_bits(handle)); }

VkDescriptorSetLayout PipelineHandleTable::set_layout(size_t slot) const {
    const Entry& e = entry(slot);
    return e.kind == Kind::set_layout ? from_bits<VkDescriptorSetLayout>(e.handle) : VK_NULL_HANDLE;
}
VkPipelineLayout PipelineHandleTable::pipeline_layout(size_t slot) const {
    const Entry& e = entry(slot);
    return e.kind == Kind::pipeline_layout ? from_bits<VkPipelineLayout>(e.handle) : VK_NULL_HANDLE;
}
VkPipeline PipelineHandleTable::pipeline(size_t slot) const {
    const Entry& e = entry(slot);
    return e.kind == Kind::pipeline ? from_bits<VkPipeline>(e.handle) : VK_NULL_HANDLE;
}

void PipelineHandleTable::forget_pipeline(size_t slot) noexcept {
    // Tests the range itself instead of calling entry, whose exception would end the program in a
    // noexcept method.
    if (slot < kSlots && entries_[slot].kind == Kind::pipeline) entries_[slot] = {};
}

void PipelineHandleTable::destroy(VkDevice device) noexcept {
    // Runs backwards so that a family's pipeline layout, one slot above its set layout, goes
    // first.
    for (size_t slot = kSlots; slot-- > 0;) {
        Entry& e = entries_[slot];
        switch (e.kind) {
            case Kind::pipeline: break;
            case Kind::pipeline_layout:
                vkDestroyPipelineLayout(device, from_bits<VkPipelineLayout>(e.handle), nullptr);
                break;
            case Kind::set_layout:
                vkDestroyDescriptorSetLayout(device, from_bits<VkDescriptorSetLayout>(e.handle), nullptr);
                break;
            case Kind::empty: break;
        }
        e = Entry{};
    }
}

}  // namespace orvik::vulkan
