/*
 * Reduces a state's planes to one record per group and field in a single compute dispatch, then
 * decodes these records on the host into moments in double. reduce_turbid_state_fields drives the
 * path: it makes the field code and result buffers, has ensure_turbid_state_pipeline fill the
 * table slots, writes a descriptor set, submits and reads back. The pipeline stays in the handle
 * table for later calls, while the two buffers and the descriptor pool end with the call. The
 * download directly follows the submit, so the code relies on immediate_submit returning after the
 * device is done.
 */
#include "backends/vulkan/turbid/turbid_state_kernel.h"

#include <cmath>
#include <stdexcept>

#include "backends/vulkan/runtime/buffer.h"
#include "backends/vulkan/runtime/compute_pipeline.h"
#include "backends/vulkan/runtime/context.h"
#include "backends/vulkan/scene/scene_buffers.h"
#include "backends/vulkan/shaders/shared/turbid_kernel_records.h"
#include "backends/vulkan/turbid/turbid_kernel.h"

namespace orvik::vulkan {

namespace {

// Has the signature the shared pipeline and descriptor helpers expect of an error callback; the
// step name alone reaches the message.
[[noreturn]] void state_step_failed(const char* step, const char*, VkResult) {
    throw std::runtime_error(std::string("Vulkan Turbid state: ") + step + " failed");
}

}  // namespace

// For example, 10 groups of 30 fields are 300 records, which take 3 workgroups of 128.
DispatchGrid turbid_state_grid(uint64_t records) {
    return dispatch_grid(workgroup_count(records, TURBID_KERNEL_GROUP));
}

void ensure_turbid_state_pipeline(const VulkanContext& context, PipelineHandleTable& handles, const std::string& path) {
    // The helper is given the first slot alone, so the other two handles must sit directly behind
    // it.
    static_assert(kTurbidStatePipelineLayoutSlot == kTurbidStateSetLayoutSlot + 1 &&
                  kTurbidStatePipelineSlot == kTurbidStateSetLayoutSlot + 2);
    ensure_pinned_turbid_pipeline(context, handles, kTurbidStateSetLayoutSlot, path, "turbid_state",
                                  TURBID_STATE_BINDING_COUNT, sizeof(TurbidStatePushConstants), &state_step_failed);
}

std::function<void(VkCommandBuffer)> record_turbid_state_reduction(VkPipeline pipeline, VkPipelineLayout layout,
                                                                   VkDescriptorSet set, const void* push,
                                                                   DispatchGrid grid) {
    // The capture copies the pointer push, not the block behind it, so the block must live until
    // the commands are recorded.
    return [=](VkCommandBuffer command_buffer) {
        record_dispatch(command_buffer, pipeline, layout, set, push, sizeof(TurbidStatePushConstants), grid);
        // Host-coherent memory does not replace this barrier: without it the host read after the
        // submit could miss shader writes.
        record_memory_barrier(command_buffer, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, VK_ACCESS_SHADER_WRITE_BIT,
                              VK_PIPELINE_STAGE_HOST_BIT, VK_ACCESS_HOST_READ_BIT);
    };
}

std::vector<turbid::TurbidStateGroup> reduce_turbid_state_fields(VulkanContext& context, PipelineHandleTable& handles,
                                                                 const std::string& path,
                                                                 const TurbidStateReductionInput& input) {
    const uint32_t groups = input.group_count;
    const auto fields = static_cast<uint32_t>(input.field_codes.size());
    // Widened before the multiply, so the product cannot wrap at 32 bits.
    const uint64_t records = uint64_t{groups} * fields;
    std::vector<turbid::TurbidStateGroup> result(groups);
    // No record: nothing to bind (a buffer cannot be empty) or dispatch.
    if (records == 0) return result;
    // Comes before the buffers, so a grid that is too large throws before device memory is taken.
    const DispatchGrid grid = turbid_state_grid(records);

    // The codes are bytes on the host and 32-bit words in the buffer, hence 4 bytes per field
    // below.
    std::vector<uint32_t> codes(input.field_codes.begin(), input.field_codes.end());
    Buffer field_buffer(context, 4 * VkDeviceSize{fields}, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT, kHostCoherentMemory);
    Buffer result_buffer(context, sizeof(TurbidStateResultRecord) * records, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT,
                         kHostCoherentMemory);
    field_buffer.upload(codes.data(), field_buffer.size, 0);

    ensure_turbid_state_pipeline(context, handles, path);
    TurbidCallPool pool(context.device());
    const VkDescriptorSet set =
        create_turbid_descriptor_set(context, TURBID_STATE_BINDING_COUNT, handles.set_layout(kTurbidStateSetLayoutSlot),
                                     pool.pool, &state_step_failed);
    write_storage_buffers(context.device(), set,
                          {input.values, input.convergence, input.group_offsets, &field_buffer, &result_buffer});

    const TurbidStatePushConstants push{input.sample_count, groups, fields, 0};
    context.immediate_submit(record_turbid_state_reduction(handles.pipeline(kTurbidStatePipelineSlot),
                                                           handles.pipeline_layout(kTurbidStatePipelineLayoutSlot), set,
                                                           &push, grid));

    // Records lie group by group: with 3 fields, field 1 of group 2 is row 2 * 3 + 1 = 7.
    std::vector<TurbidStateResultRecord> rows(records);
    result_buffer.download(rows.data(), result_buffer.size, 0);
    for (uint32_t g = 0; g < groups; ++g) {
        turbid::TurbidStateGroup& group = result[g];
        // Leaf area, support and the other group values are taken from the group's first record,
        // which exists because fields is at least 1 here.
        const TurbidStateResultRecord& first = rows[uint64_t{g} * fields];
        group.leaf_area = std::ldexp(double{first.leaf_area}, first.weight_exponent);
        group.support = first.support;
        group.converged = first.converged;
        group.p_sun = first.p_sun;
        for (uint32_t f = 0; f < fields; ++f) {
            const TurbidStateResultRecord& r = rows[uint64_t{g} * fields + f];
            turbid::TurbidStateFieldMoments m{input.field_codes[f]};
            m.mean = std::ldexp(double{r.mean}, r.value_exponent);
            m.sunlit_mean = std::ldexp(double{r.sunlit_mean}, r.value_exponent);
            m.shaded_mean = std::ldexp(double{r.shaded_mean}, r.value_exponent);
            // A square scales by the exponent twice. With value_exponent 3, a mean of 0.5 becomes
            // 4 and a second moment of 0.3125 becomes 0.3125 * 64 = 20, so the variance is 20 - 16
            // = 4.
            m.second_moment = std::ldexp(double{r.second_moment}, 2 * r.value_exponent);
            m.variance = turbid::non_negative_variance(m.second_moment, m.mean);
            group.fields.push_back(m);
        }
    }
    return result;
}

}  // namespace orvik::vulkan
