/*
 * Generates Turbid sampling candidates on the GPU and hands them to the shared sampling routine,
 * which turns them into a sample pool. The run builds one pipeline from a SPIR-V file and passes a
 * callback that fills a span of candidates for one owner. Each such call makes its own Buffers and
 * descriptor set, then dispatches in passes and copies every pass back to the host. The pipeline's
 * create must succeed before candidates are generated, since the dispatch uses the layouts and
 * pipeline it stores.
 */
#include "backends/vulkan/turbid/turbid_sampling.h"

#include <algorithm>
#include <optional>
#include <stdexcept>

#include "backends/vulkan/runtime/buffer.h"
#include "backends/vulkan/runtime/compute_pipeline.h"
#include "backends/vulkan/runtime/context.h"
#include "backends/vulkan/runtime/dispatch_passes.h"
#include "backends/vulkan/shaders/shared/turbid_kernel_records.h"
#include "backends/vulkan/turbid/turbid_kernel.h"
#include "core/runtime/interrupt_poll.h"

namespace orvik::vulkan {

namespace {

// 131072 candidates. At 16 + 16 + 4 + 4 = 40 bytes each, the four output Buffers together stay
// within 5 MiB however long the batch is.
constexpr size_t kSamplingPassCandidates = size_t{1} << 17;

// Fits the error function to TurbidStepFailure. The step's short name is dropped, so the message
// names only the Vulkan call.
void sampling_step_failed(const char*, const char* call, VkResult result) { throw_turbid_sampling_error(result, call); }

}  // namespace

// Returns quietly on VK_SUCCESS, so a result can be passed in unchecked. Otherwise the message
// carries the numeric code, for example "vkCreateDescriptorPool failed (-2)" when device memory
// runs out.
void throw_turbid_sampling_error(VkResult result, const char* call) {
    if (result == VK_SUCCESS) return;
    throw std::runtime_error(std::string("Vulkan Turbid sampling: ") + call + " failed (" +
                             std::to_string(static_cast<int32_t>(result)) + ")");
}

std::vector<uint32_t> load_turbid_sampling_shader(const std::string& path) {
    // The error for a malformed file is built up front because read_spirv_bytes throws it itself;
    // an empty optional means only that the file did not open, which gets its own message.
    const std::optional<std::vector<uint8_t>> bytes = read_spirv_bytes(
        path, std::runtime_error("Vulkan Turbid sampling shader is invalid: " + path + ". No fallback was performed."));
    if (!bytes) {
        throw std::runtime_error("Vulkan Turbid sampling shader is missing: " + path + ". No fallback was performed.");
    }
    return spirv_words(*bytes);
}

// The device is stored first, so that destroy can release whatever was made if a later step
// throws. The shader is read after the layouts exist, so a missing file leaves them in objects_.
// Both calls must get the same binding count and push size, or the pipeline would not match its
// layouts.
void VulkanTurbidSamplingPipeline::create(const std::string& path) {
    objects_.device = context_->device();
    create_turbid_layouts(*context_, TURBID_SAMPLING_BINDING_COUNT, sizeof(TurbidSamplingPushConstants),
                          objects_.set_layout, objects_.pipeline_layout, &sampling_step_failed);
    objects_.pipeline =
        create_turbid_pipeline(*context_, load_turbid_sampling_shader(path), TURBID_SAMPLING_BINDING_COUNT,
                               sizeof(TurbidSamplingPushConstants), &sampling_step_failed);
}

void VulkanTurbidSamplingPipeline::destroy() noexcept { objects_.destroy(); }

// Fills records[i] with the candidate numbered first + i. An empty span returns before anything is
// allocated.
void VulkanTurbidSamplingPipeline::generate_candidates(const turbid::TurbidSamplingOwnerPlan& owner, uint32_t first,
                                                       std::span<turbid::TurbidSamplingCandidate> records) const {
    const size_t n = records.size();
    if (n == 0) return;
    VulkanContext& context = *context_;
    const std::vector<turbid::ClosedBoundaryTriangle>& triangles = owner.boundary.triangles;
    const VkDeviceSize triangle_bytes = sizeof(turbid::ClosedBoundaryTriangle) * triangles.size();
    constexpr VkBufferUsageFlags kStorage = VK_BUFFER_USAGE_STORAGE_BUFFER_BIT;
    // Candidates are independent: a long batch runs in dispatches of at most
    // kSamplingPassCandidates sized by time, with a look for Ctrl-C between
    // them.
    const size_t pass = std::min(n, kSamplingPassCandidates);
    // A boundary without triangles still binds one (unread) triangle.
    Buffer triangle_buffer(context, triangle_bytes > 0 ? triangle_bytes : sizeof(turbid::ClosedBoundaryTriangle),
                           kStorage, kHostCoherentMemory);
    // Positions and normals take four floats per candidate, of which three are used. Every Buffer
    // is sized for one pass, not for the whole batch, and is reused by each pass.
    Buffer positions(context, 16 * VkDeviceSize{pass}, kStorage, kHostCoherentMemory);
    Buffer normals(context, 16 * VkDeviceSize{pass}, kStorage, kHostCoherentMemory);
    Buffer indices(context, 4 * VkDeviceSize{pass}, kStorage, kHostCoherentMemory);
    Buffer status(context, 4 * VkDeviceSize{pass}, kStorage, kHostCoherentMemory);
    if (triangle_bytes > 0) triangle_buffer.upload(triangles.data(), triangle_bytes, 0);

    // Declared after the Buffers, so it is destroyed before them, taking the set along. It also
    // frees the pool when allocating the set fails.
    TurbidCallPool pool(context.device());
    const VkDescriptorSet set = create_turbid_descriptor_set(context, TURBID_SAMPLING_BINDING_COUNT,
                                                             objects_.set_layout, pool.pool, &sampling_step_failed);
    write_storage_buffers(context.device(), set, {&triangle_buffer, &positions, &normals, &indices, &status});

    const turbid::TurbidComponent& component = owner.component;
    TurbidSamplingPushConstants push{};
    // Equals the number of triangles, so an empty boundary gives 0 although one triangle's worth
    // of memory is bound.
    push.triangle_count = static_cast<uint32_t>(triangle_bytes / sizeof(turbid::ClosedBoundaryTriangle));
    push.stream_key = owner.stream_key;
    push.leaf_angle_distribution = component.leaf_angle_distribution;
    push.closed_orientation = static_cast<int8_t>(component.closed_orientation);
    push.bounds_min = {component.bounds_min[0], component.bounds_min[1], component.bounds_min[2], 0.0f};
    push.bounds_max = {component.bounds_max[0], component.bounds_max[1], component.bounds_max[2], 0.0f};

    std::vector<float> position_rows(4 * pass);
    std::vector<float> normal_rows(4 * pass);
    std::vector<uint32_t> index_rows(pass);
    std::vector<uint32_t> status_rows(pass);
    // Made once, outside the loop, so it can adjust the pass size from one dispatch to the next. A
    // pass must never exceed the size given here, because the Buffers and host rows hold no more.
    PassSizer sizer = dispatch_pass_sizer(static_cast<int64_t>(pass));
    for (size_t begin = 0, count = 0; begin < n; begin += count) {
        if (begin > 0) poll_interrupt_between_passes();
        count = static_cast<size_t>(sizer.next_pass(static_cast<int64_t>(n - begin)));
        // Numbering runs on across passes: with first = 1000, a pass beginning at 131072 starts at
        // candidate 132072. How the batch is split therefore does not change which candidates are
        // made.
        push.first_candidate = first + static_cast<uint32_t>(begin);
        push.candidate_count = static_cast<uint32_t>(count);
        const DispatchGrid grid = dispatch_grid(workgroup_count(count, TURBID_KERNEL_GROUP));
        context.immediate_submit([&](VkCommandBuffer command_buffer) {
            record_dispatch(command_buffer, objects_.pipeline, objects_.pipeline_layout, set, &push, sizeof push, grid);
            record_memory_barrier(command_buffer, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, VK_ACCESS_SHADER_WRITE_BIT,
                                  VK_PIPELINE_STAGE_HOST_BIT, VK_ACCESS_HOST_READ_BIT);
        });
        // Each pass writes from the start of the Buffers, so its rows must be copied out before
        // the next dispatch overwrites them.
        positions.download(position_rows.data(), 16 * VkDeviceSize{count}, 0);
        normals.download(normal_rows.data(), 16 * VkDeviceSize{count}, 0);
        indices.download(index_rows.data(), 4 * VkDeviceSize{count}, 0);
        status.download(status_rows.data(), 4 * VkDeviceSize{count}, 0);
        // Row k starts at float 4k, so candidate 2 reads floats 8, 9 and 10 and skips 11. Adding
        // begin puts it in its place in the whole batch.
        for (size_t k = 0; k < count; ++k) {
            turbid::TurbidSamplingCandidate& c = records[begin + k];
            for (int a = 0; a < 3; ++a) {
                c.position[a] = position_rows[4 * k + a];
                c.normal[a] = normal_rows[4 * k + a];
            }
            c.candidate_index = index_rows[k];
            c.status = status_rows[k];
        }
    }
}

turbid::TurbidSamplePool run_turbid_sampling(VulkanContext& context, const std::string& path,
                                             const turbid::TurbidDomainRequestView& request) {
    VulkanTurbidSamplingPipeline pipeline(context);
    pipeline.create(path);
    const turbid::TurbidSamplingExecution execution{kNativeBackendVulkan, "vulkan.slang.turbid_sampling", 1};
    // The callback holds the pipeline by reference, so the pipeline is destroyed only after the
    // sampling routine has returned.
    turbid::TurbidSamplePool pool =
        turbid::execute_turbid_sampling(request, execution,
                                        [&pipeline](const turbid::TurbidSamplingOwnerPlan& owner, uint32_t first,
                                                    std::span<turbid::TurbidSamplingCandidate> records) {
                                            pipeline.generate_candidates(owner, first, records);
                                        });
    pipeline.destroy();
    return pool;
}

}  // namespace orvik::vulkan
