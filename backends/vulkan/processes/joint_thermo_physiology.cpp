/*
 * Host side of a compute program that runs in phases over one fixed set of storage buffers. A
 * caller fills buffers through the list class, retains them to get raw pointers for the bindings,
 * builds the program object once, then calls run for each phase with its own push constants.
 * Successive passes share state through those buffers, so the barrier recorded after each dispatch
 * carries results forward. The owner table is built on the CPU and rejects incomplete coverage.
 */
#include "backends/vulkan/processes/joint_thermo_physiology.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "backends/vulkan/runtime/buffer.h"
#include "backends/vulkan/runtime/context.h"
#include "backends/vulkan/scene/scene_manager.h"
#include "backends/vulkan/turbid/turbid_residency.h"

namespace orvik::vulkan {

namespace {

constexpr char kJointLabel[] = "joint thermo physiology";

}  // namespace

PipelineFamily VulkanSceneManager::ensure_joint_thermo_physiology_pipeline() {
    return ensure_slot_family(kJointThermoPhysiologyFirstSlot, kJointLabel, JOINT_BINDING_COUNT, false,
                              sizeof(JointThermoPhysiologyPushConstants), kJointThermoPhysiologyProgramFile);
}

JointBufferList::JointBufferList(const VulkanContext& context) : context_(context) { kept_.reserve(32); }

std::shared_ptr<Buffer> JointBufferList::create(std::size_t bytes) const {
    // Vulkan does not allow a buffer of size zero, so an empty array still gets one 4-byte word
    // and can be bound.
    return make_resident_turbid_buffer(context_, std::max<VkDeviceSize>(bytes, 4));
}

std::shared_ptr<Buffer> JointBufferList::create_filled(const void* data, std::size_t bytes) const {
    std::shared_ptr<Buffer> buffer = create(bytes);
    // An empty vector may hand over a null data pointer, so the source here is a local zero and
    // data is not read.
    if (bytes == 0) {
        const uint32_t zero = 0;
        buffer->upload(&zero, sizeof zero, 0);
    } else {
        buffer->upload(data, bytes, 0);
    }
    return buffer;
}

const Buffer* JointBufferList::retain(std::shared_ptr<Buffer> buffer) {
    kept_.push_back(std::move(buffer));
    // The raw pointer survives growth of kept_, since reallocation moves the shared_ptrs and not
    // the Buffers they own.
    return kept_.back().get();
}

std::uint64_t joint_turbid_domain(const physiology::JointThermoPhysiologyRequest& request) {
    return physiology::joint_single_turbid_domain(
        request, "Vulkan joint_thermo_physiology requires a resident Turbid domain. No fallback was performed.",
        "Vulkan joint_thermo_physiology currently requires one resident Turbid domain. No fallback was performed.");
}

std::vector<std::uint32_t> joint_owner_elements(const physiology::JointThermoPhysiologyRequest& request,
                                                std::uint64_t n_owners) {
    const auto n = static_cast<std::uint32_t>(request.elements.size());
    // n is one past the last element index, so it marks an owner not yet claimed. With 3 elements
    // and 2 owners the table starts as {3, 3}; Turbid elements 0 and 2 with local indices 1 and 0
    // turn it into {2, 0}.
    std::vector<std::uint32_t> table(n_owners, n);
    for (std::uint32_t i = 0; i < n; ++i) {
        const physiology::JointElement& e = request.elements[i];
        if (!e.is(physiology::JointElementRepresentation::turbid)) continue;
        if (e.local_index >= n_owners) throw std::out_of_range("Vulkan joint Turbid owner is outside the domain");
        // Only the local index is used, not the domain, so the request must name a single domain,
        // as joint_turbid_domain requires. When two elements share an owner, the later one stays.
        table[e.local_index] = i;
    }
    for (const std::uint32_t i : table) {
        if (i == n) throw std::invalid_argument("Vulkan joint request does not cover every resident Turbid owner");
    }
    return table;
}

DispatchGrid joint_pass_grid(const JointThermoPhysiologyPushConstants& push) {
    const uint64_t items = push.phase == JOINT_PHASE_ASSEMBLE_TURBID_STATE ? push.n_samples : push.n_elements;
    return dispatch_grid(workgroup_count(items, JOINT_GROUP));
}

void record_joint_thermo_physiology_pass(VkCommandBuffer cmd, VkPipeline pipeline, VkPipelineLayout layout,
                                         VkDescriptorSet set, const JointThermoPhysiologyPushConstants& push) {
    record_dispatch(cmd, pipeline, layout, set, &push, sizeof push, joint_pass_grid(push));
    record_memory_barrier(cmd, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, VK_ACCESS_SHADER_WRITE_BIT,
                          VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT | VK_PIPELINE_STAGE_HOST_BIT,
                          VK_ACCESS_SHADER_READ_BIT | VK_ACCESS_SHADER_WRITE_BIT | VK_ACCESS_HOST_READ_BIT);
}

// Members initialize in declaration order, and pipeline_ and set_ both read family_, so family_
// must stay declared before them.
JointThermoPhysiologyProgram::JointThermoPhysiologyProgram(VulkanSceneManager& scene, const JointBindings& bindings)
    : scene_(scene), family_(scene.ensure_joint_thermo_physiology_pipeline()), pipeline_(family_.pipelines.front()),
      set_(scene.context(), family_, JOINT_BINDING_COUNT, false, kJointLabel) {
    std::vector<StorageBinding> storage;
    storage.reserve(bindings.size());
    // Position in the array is the binding number, counted from 0.
    for (const Buffer* b : bindings) storage.push_back({b});
    set_.write_storage_buffers(0, storage);
}

void JointThermoPhysiologyProgram::run(const JointThermoPhysiologyPushConstants& push) {
    scene_.context().immediate_submit([&](VkCommandBuffer cmd) {
        record_joint_thermo_physiology_pass(cmd, pipeline_, family_.pipeline_layout, set_.set, push);
    });
}

}  // namespace orvik::vulkan
