// What the process executors on Vulkan share: a program kept in the scene's
// pipeline-handle table, the per-call storage buffers in binding order, and
// one submission of a program's dispatches over them.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <utility>
#include <vector>

#include "backends/vulkan/runtime/buffer.h"
#include "backends/vulkan/runtime/compute_pipeline.h"

namespace orvik::vulkan {

class VulkanContext;
class VulkanSceneManager;

// A process program: its label in Vulkan errors, file beside the trace
// shader, first of its three handle slots (set layout, pipeline layout,
// pipeline), storage bindings, push block and workgroup size.
struct ProcessProgram {
    const char* label;
    const char* file;
    std::size_t first_slot;
    uint32_t bindings;
    uint32_t push_bytes;
    uint32_t group;
};

// The layouts when their slots are empty, then the pipeline when its slot
// is: a failed construction leaves the slot empty for the next call.
PipelineFamily ensure_process_pipeline(VulkanSceneManager& scene, const ProcessProgram& program);

// Storage buffers in binding order: host visible and coherent, device local
// where such memory exists, written and read through their mapping.
class CallBuffers {
public:
    explicit CallBuffers(const VulkanContext& context) : context_(context) {}

    // A buffer of `count` values (at least one): `values` when given, else
    // zeros.
    template <class T>
    Buffer& add(std::size_t count, const T* values = nullptr) {
        const VkDeviceSize bytes = sizeof(T) * std::max<std::size_t>(count, 1);
        Buffer& buffer = buffers_.emplace_back(context_, bytes, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT, kHostCoherentMemory,
                                               kDeviceLocalHostCoherentMemory);
        if (values != nullptr && count > 0) {
            buffer.upload(values, sizeof(T) * count, 0);
        } else {
            std::memset(buffer.mapped, 0, bytes);
        }
        return buffer;
    }

    // Overwrites the first count values of a buffer: `values` when given,
    // else zeros.
    template <class T>
    void write(std::size_t binding, std::size_t count, const T* values = nullptr) {
        if (values != nullptr) {
            buffers_[binding].upload(values, sizeof(T) * count, 0);
        } else {
            std::memset(buffers_[binding].mapped, 0, sizeof(T) * count);
        }
    }

    template <class T>
    std::vector<T> read(std::size_t binding, std::size_t count) const {
        std::vector<T> values(count);
        buffers_[binding].download(values.data(), sizeof(T) * count, 0);
        return values;
    }

    std::vector<StorageBinding> bindings() const;

private:
    const VulkanContext& context_;
    std::vector<Buffer> buffers_;
};

// ceil(items / group) workgroups, at most the guaranteed limit along x: the
// programs stride over whatever a narrower grid leaves.
DispatchGrid process_grid(uint64_t items, uint32_t group);

// Records the dispatches of `stages` (push block, item count), with a
// compute-to-compute barrier between two, in a set already written.
template <class Push>
void record_process_stages(VkCommandBuffer command_buffer, const PipelineFamily& family, VkDescriptorSet set,
                           uint32_t group, const std::vector<std::pair<Push, uint64_t>>& stages) {
    for (std::size_t s = 0; s < stages.size(); ++s) {
        if (s > 0) record_compute_to_compute_barrier(command_buffer);
        record_dispatch(command_buffer, family.pipelines[0], family.pipeline_layout, set, &stages[s].first,
                        sizeof(Push), process_grid(stages[s].second, group));
    }
}

// Binds the buffers to a set of its own (a pool labelled with the
// program's label) and submits what `record` records with that set.
void submit_process_program(VulkanSceneManager& scene, const ProcessProgram& program, const PipelineFamily& family,
                            const CallBuffers& buffers,
                            const std::function<void(VkCommandBuffer, VkDescriptorSet)>& record);

// Ensures the program, then runs the stages in one submission.
template <class Push>
void run_process_program(VulkanSceneManager& scene, const ProcessProgram& program, const CallBuffers& buffers,
                         const std::vector<std::pair<Push, uint64_t>>& stages) {
    const PipelineFamily family = ensure_process_pipeline(scene, program);
    submit_process_program(scene, program, family, buffers, [&](VkCommandBuffer command_buffer, VkDescriptorSet set) {
        record_process_stages(command_buffer, family, set, program.group, stages);
    });
}

}  // namespace orvik::vulkan
