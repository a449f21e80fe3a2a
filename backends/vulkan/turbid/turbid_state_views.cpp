/*
 * Reads states back from their resident Buffers: as moments per owner through the device
 * reduction, or as chosen samples straight from mapped memory. A third method runs the same
 * reduction on weights and values handed in directly. Both readers find the Buffers by state id in
 * the residency that the state commits fill, and throw when these are absent instead of using host
 * data. The two reductions share the scene's pipeline handles and form the program's path from
 * trace_shader_.
 */
#include <stdexcept>
#include <string>

#include "backends/vulkan/runtime/buffer.h"
#include "backends/vulkan/scene/scene_manager.h"
#include "backends/vulkan/runtime/shader_files.h"
#include "backends/vulkan/shaders/shared/turbid_kernel_records.h"
#include "backends/vulkan/turbid/turbid_state_kernel.h"
#include "turbid/contract_checks.h"
#include "turbid/contract_checks.h"
#include "turbid/workflow_words.h"

namespace orvik::vulkan {

namespace {

// One f32 of a mapped Buffer (the Buffer's own bounds check applies).
float read_f32(const Buffer& buffer, uint64_t index) {
    // One download per value, at byte offset 4 * index: index 3 reads bytes 12 to 15.
    float value = 0.0f;
    buffer.download(&value, sizeof value, sizeof value * index);
    return value;
}

}  // namespace

std::vector<turbid::TurbidStateGroup> VulkanSceneManager::reduce_resident_turbid_state(
    const turbid::TurbidStateStore& store, const turbid::TurbidStateToken& token,
    const turbid::TurbidDomainRegistry& domains, std::span<const turbid::TurbidStateField> fields) {
    // The device reduction of no field would report every owner with no
    // leaf area and no samples.
    if (fields.empty()) turbid::refuse("Turbid aggregation fields cannot be empty");
    // Store and domains come from the caller, but the Buffers come from this manager's live
    // residency, so a state with no entry there ends in the error below.
    const turbid::TurbidState& state = store.resolve(token, domains);
    const VulkanTurbidStateBuffers* entry = find_turbid_state_buffers(state.token.state_id);
    if (entry == nullptr || entry->values == nullptr || entry->convergence == nullptr) {
        throw std::runtime_error("Resident Vulkan TurbidState has no device buffers. No fallback was performed.");
    }
    const turbid::TurbidDomain& domain = domains.find(state.domain_id);
    const auto owners = turbid_residency_.domain_buffers.find(state.domain_id);
    if (owners == turbid_residency_.domain_buffers.end() || owners->second.owner_offsets == nullptr) {
        throw std::runtime_error("Resident Vulkan TurbidDomain has no device owner table. No fallback was performed.");
    }
    const turbid::TurbidSamplePool& pool = domain.pool;
    std::vector<uint8_t> codes;
    codes.reserve(fields.size());
    // The input holds a span over codes, so this vector must live until the reduction returns.
    for (const turbid::TurbidStateField f : fields) codes.push_back(static_cast<uint8_t>(f));
    TurbidStateReductionInput input;
    input.values = entry->values.get();
    input.convergence = entry->convergence.get();
    // The owner offsets serve as group offsets, giving one group per owner. Offsets 0, 4, 9 would
    // put samples 0 to 3 in the first group and 4 to 8 in the second.
    input.group_offsets = owners->second.owner_offsets.get();
    input.sample_count = static_cast<uint32_t>(pool.samples.size());
    input.group_count = static_cast<uint32_t>(pool.owners.size());
    input.field_codes = codes;
    std::vector<turbid::TurbidStateGroup> groups = reduce_turbid_state_fields(
        *context_, pipeline_handles_, program_path(trace_shader_, kTurbidStateProgramFile), input);
    // The reduction leaves the ids at 0. Group i is owner i, and group_count was set from
    // pool.owners, so the index is in range.
    for (size_t i = 0; i < groups.size(); ++i) {
        groups[i].instance_id = pool.owners[i].instance_id;
        groups[i].model_id = pool.owners[i].model_id;
    }
    // Reached after a successful reduction, so one that throws is not counted.
    ++turbid_residency_.state_counters.device_reduction_count;
    return groups;
}

// Needs the values Buffer alone, not the convergence words. The shared helper works out which
// words to read from the sample count, indices and fields, and fetches them through the callback.
turbid::TurbidStateSampleDownload VulkanSceneManager::download_turbid_state_samples(
    const turbid::TurbidState& state, std::span<const uint64_t> indices,
    std::span<const turbid::TurbidStateField> fields) const {
    const VulkanTurbidStateBuffers* entry = find_turbid_state_buffers(state.token.state_id);
    if (entry == nullptr || entry->values == nullptr) {
        throw std::runtime_error("Resident Vulkan TurbidState has no device buffer. No fallback was performed.");
    }
    const Buffer& values = *entry->values;
    return turbid::download_packed_turbid_state_samples(state.sample_ids.size(), indices, fields,
                                                        [&values](uint64_t word) { return read_f32(values, word); });
}

// Wraps the input as one group with one field, so it takes the same device path as a resident
// state. The Buffers are temporary and device_reduction_count is not raised.
turbid::TurbidStateFieldMoments VulkanSceneManager::test_turbid_weighted_reduction(const std::vector<float>& weights,
                                                                                   const std::vector<float>& values) {
    // The helper takes values first and weights second, the reverse of this method; both have the
    // same type, so a swap would compile.
    const std::vector<float> planes = backend::make_weighted_reduction_samples(values, weights);
    const auto n = static_cast<uint32_t>(weights.size());
    constexpr VkBufferUsageFlags kStorage = VK_BUFFER_USAGE_STORAGE_BUFFER_BIT;
    Buffer value_buffer(*context_, sizeof(float) * planes.size(), kStorage, kHostCoherentMemory);
    Buffer convergence(*context_, sizeof(uint32_t) * VkDeviceSize{n}, kStorage, kHostCoherentMemory);
    Buffer offsets(*context_, 2 * sizeof(uint64_t), kStorage, kHostCoherentMemory);
    value_buffer.upload(planes.data(), value_buffer.size, 0);
    // Every sample gets the same convergence word, so results differ through weights and values
    // alone.
    const std::vector<uint32_t> converged(n, TURBID_STATE_CONVERGED_BOTH);
    convergence.upload(converged.data(), convergence.size, 0);
    // One group needs two offsets, its start and its end: 5 weights give 0 and 5.
    const uint64_t group[2] = {0, n};
    offsets.upload(group, sizeof group, 0);

    const uint8_t temperature = static_cast<uint8_t>(turbid::TurbidStateField::temperature);
    TurbidStateReductionInput input;
    input.values = &value_buffer;
    input.convergence = &convergence;
    input.group_offsets = &offsets;
    input.sample_count = n;
    input.group_count = 1;
    // A span over the local temperature, which must outlive the reduction call.
    input.field_codes = std::span<const uint8_t>(&temperature, 1);
    const std::vector<turbid::TurbidStateGroup> groups = reduce_turbid_state_fields(
        *context_, pipeline_handles_, program_path(trace_shader_, kTurbidStateProgramFile), input);
    return groups.at(0).fields.at(0);
}

}  // namespace orvik::vulkan
