// The cached device state a Vulkan scene keeps for its modes: one buffer set
// per mode and the pipeline-handle table. Both start empty, are filled by the
// modes on first use and are released only with the scene.
#pragma once

#include <vulkan/vulkan.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "backends/vulkan/runtime/buffer.h"

namespace orvik::vulkan {

// A mode's buffers by slot; the mode gives each slot its meaning. Released
// from the last slot to the first.
template <size_t Slots>
struct BufferSet {
    static constexpr size_t slot_count = Slots;
    std::array<std::unique_ptr<Buffer>, Slots> slots;

    BufferSet() = default;
    ~BufferSet() {
        for (size_t i = Slots; i-- > 0;) slots[i].reset();
    }
    BufferSet(const BufferSet&) = delete;
    BufferSet& operator=(const BufferSet&) = delete;
};

using OpticalBuffers = BufferSet<40>;
using EnergyBalanceBuffers = BufferSet<30>;
using MicrowaveBuffers = BufferSet<19>;
using LeafRrtBuffers = BufferSet<39>;
using TurbidResidentBuffers = BufferSet<30>;
using TurbidPhysiologyBuffers = BufferSet<7>;
using TurbidEnergyBalanceBuffers = BufferSet<12>;
using LidarBuffers = BufferSet<18>;
using FourComponentBuffers = BufferSet<9>;

// Vulkan handles of the scene's pipeline families by slot. A family takes
// consecutive slots (set layout, pipeline layout, pipeline) and is made when
// its pipeline slot is empty; every layout lives until the scene dies, every
// pipeline until its context does.
class PipelineHandleTable {
public:
    static constexpr size_t kSlots = 66;

    enum class Kind : uint8_t { empty, set_layout, pipeline_layout, pipeline };

    PipelineHandleTable() = default;
    ~PipelineHandleTable() = default;  // the owner destroys the handles first
    PipelineHandleTable(const PipelineHandleTable&) = delete;
    PipelineHandleTable& operator=(const PipelineHandleTable&) = delete;

    // Each setter throws std::out_of_range "Vulkan pipeline handle slot is
    // outside the table" past kSlots, and std::logic_error when the slot is
    // taken (a handle would leak).
    void set(size_t slot, VkDescriptorSetLayout handle);
    void set(size_t slot, VkPipelineLayout handle);
    void set(size_t slot, VkPipeline handle);

    // Null when the slot is empty or holds another kind.
    VkDescriptorSetLayout set_layout(size_t slot) const;
    VkPipelineLayout pipeline_layout(size_t slot) const;
    VkPipeline pipeline(size_t slot) const;
    bool empty(size_t slot) const { return entry(slot).kind == Kind::empty; }

    // Destroys every layout and empties the table. Pipelines are the
    // context's (VulkanContext::pipelines): the table only forgets them.
    void destroy(VkDevice device) noexcept;
    // Empties slot if it holds a pipeline.
    void forget_pipeline(size_t slot) noexcept;

private:
    struct Entry {
        Kind kind = Kind::empty;
        uint64_t handle = 0;
    };
    const Entry& entry(size_t slot) const;
    void store(size_t slot, Kind kind, uint64_t handle);

    std::array<Entry, kSlots> entries_{};
};

}  // namespace orvik::vulkan
