#include "backends/vulkan/turbid/turbid_sampling.h"

#include <fstream>
#include <stdexcept>

#include "backends/vulkan/buffer.h"
#include "backends/vulkan/compute_pipeline.h"
#include "backends/vulkan/context.h"
#include "backends/vulkan/shaders/shared/turbid_kernel_records.h"
#include "backends/vulkan/turbid/turbid_kernel.h"

namespace orvik::vulkan {

namespace {

constexpr uint32_t kSpirvMagic = 0x07230203u;

void sampling_step_failed(const char*, const char* call, VkResult result) { throw_turbid_sampling_error(result, call); }

}  // namespace

void throw_turbid_sampling_error(VkResult result, const char* call) {
    if (result == VK_SUCCESS) return;
    throw std::runtime_error(std::string("Vulkan Turbid sampling: ") + call + " failed (" +
                             std::to_string(static_cast<int32_t>(result)) + ")");
}

std::vector<uint32_t> load_turbid_sampling_shader(const std::string& path) {
    std::ifstream file(path, std::ios::binary | std::ios::ate);
    if (!file) {
        throw std::runtime_error("Vulkan Turbid sampling shader is missing: " + path + ". No fallback was performed.");
    }
    const std::runtime_error invalid("Vulkan Turbid sampling shader is invalid: " + path +
                                     ". No fallback was performed.");
    const std::streamoff size = file.tellg();
    if (size < 20 || size % 4 != 0) throw invalid;
    std::vector<uint8_t> bytes(static_cast<size_t>(size));
    file.seekg(0);
    if (!file.read(reinterpret_cast<char*>(bytes.data()), size) || file.gcount() != size) throw invalid;
    std::vector<uint32_t> words(bytes.size() / 4);
    for (size_t i = 0; i < words.size(); ++i) {
        const uint8_t* b = bytes.data() + 4 * i;
        words[i] = uint32_t{b[0]} | uint32_t{b[1]} << 8 | uint32_t{b[2]} << 16 | uint32_t{b[3]} << 24;
    }
    if (words[0] != kSpirvMagic) throw invalid;
    return words;
}

void VulkanTurbidSamplingPipeline::create(const std::string& path) {
    create_turbid_layouts(*context_, TURBID_SAMPLING_BINDING_COUNT, sizeof(TurbidSamplingPushConstants), set_layout_,
                          pipeline_layout_, &sampling_step_failed);
    pipeline_ =
        create_turbid_pipeline(*context_, load_turbid_sampling_shader(path), pipeline_layout_, &sampling_step_failed);
}

void VulkanTurbidSamplingPipeline::destroy() noexcept {
    const VkDevice device = context_->device();
    if (pipeline_ != VK_NULL_HANDLE) vkDestroyPipeline(device, pipeline_, nullptr);
    if (pipeline_layout_ != VK_NULL_HANDLE) vkDestroyPipelineLayout(device, pipeline_layout_, nullptr);
    if (set_layout_ != VK_NULL_HANDLE) vkDestroyDescriptorSetLayout(device, set_layout_, nullptr);
    pipeline_ = VK_NULL_HANDLE;
    pipeline_layout_ = VK_NULL_HANDLE;
    set_layout_ = VK_NULL_HANDLE;
}

void VulkanTurbidSamplingPipeline::generate_candidates(const turbid::TurbidSamplingOwnerPlan& owner, uint32_t first,
                                                       std::span<turbid::TurbidSamplingCandidate> records) const {
    const size_t n = records.size();
    if (n == 0) return;
    VulkanContext& context = *context_;
    const std::vector<turbid::ClosedBoundaryTriangle>& triangles = owner.boundary.triangles;
    const VkDeviceSize triangle_bytes = sizeof(turbid::ClosedBoundaryTriangle) * triangles.size();
    constexpr VkBufferUsageFlags kStorage = VK_BUFFER_USAGE_STORAGE_BUFFER_BIT;
    // A boundary without triangles still binds one (unread) triangle.
    Buffer triangle_buffer(context, triangle_bytes > 0 ? triangle_bytes : sizeof(turbid::ClosedBoundaryTriangle),
                           kStorage, kHostCoherentMemory);
    Buffer positions(context, 16 * VkDeviceSize{n}, kStorage, kHostCoherentMemory);
    Buffer normals(context, 16 * VkDeviceSize{n}, kStorage, kHostCoherentMemory);
    Buffer indices(context, 4 * VkDeviceSize{n}, kStorage, kHostCoherentMemory);
    Buffer status(context, 4 * VkDeviceSize{n}, kStorage, kHostCoherentMemory);
    if (triangle_bytes > 0) triangle_buffer.upload(triangles.data(), triangle_bytes, 0);

    VkDescriptorPool pool = VK_NULL_HANDLE;
    struct PoolRelease {
        VkDevice device;
        VkDescriptorPool& pool;
        ~PoolRelease() {
            if (pool != VK_NULL_HANDLE) vkDestroyDescriptorPool(device, pool, nullptr);
        }
    } release{context.device(), pool};
    const VkDescriptorSet set =
        create_turbid_descriptor_set(context, TURBID_SAMPLING_BINDING_COUNT, set_layout_, pool, &sampling_step_failed);
    write_storage_buffers(context.device(), set, {&triangle_buffer, &positions, &normals, &indices, &status});

    const turbid::TurbidComponent& component = owner.component;
    TurbidSamplingPushConstants push{};
    push.triangle_count = static_cast<uint32_t>(triangle_bytes / sizeof(turbid::ClosedBoundaryTriangle));
    push.stream_key = owner.stream_key;
    push.leaf_angle_distribution = component.leaf_angle_distribution;
    push.closed_orientation = static_cast<int8_t>(component.closed_orientation);
    push.first_candidate = first;
    push.candidate_count = static_cast<uint32_t>(n);
    push.bounds_min = {component.bounds_min[0], component.bounds_min[1], component.bounds_min[2], 0.0f};
    push.bounds_max = {component.bounds_max[0], component.bounds_max[1], component.bounds_max[2], 0.0f};
    const DispatchGrid grid = dispatch_grid(workgroup_count(n, TURBID_KERNEL_GROUP));
    context.immediate_submit([&](VkCommandBuffer command_buffer) {
        record_dispatch(command_buffer, pipeline_, pipeline_layout_, set, &push, sizeof push, grid);
        VkMemoryBarrier to_host{VK_STRUCTURE_TYPE_MEMORY_BARRIER, nullptr, VK_ACCESS_SHADER_WRITE_BIT,
                                VK_ACCESS_HOST_READ_BIT};
        vkCmdPipelineBarrier(command_buffer, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, VK_PIPELINE_STAGE_HOST_BIT, 0, 1,
                             &to_host, 0, nullptr, 0, nullptr);
    });

    std::vector<float> position_rows(4 * n);
    std::vector<float> normal_rows(4 * n);
    std::vector<uint32_t> index_rows(n);
    std::vector<uint32_t> status_rows(n);
    positions.download(position_rows.data(), positions.size, 0);
    normals.download(normal_rows.data(), normals.size, 0);
    indices.download(index_rows.data(), indices.size, 0);
    status.download(status_rows.data(), status.size, 0);
    for (size_t k = 0; k < n; ++k) {
        turbid::TurbidSamplingCandidate& c = records[k];
        for (int a = 0; a < 3; ++a) {
            c.position[a] = position_rows[4 * k + a];
            c.normal[a] = normal_rows[4 * k + a];
        }
        c.candidate_index = index_rows[k];
        c.status = status_rows[k];
    }
}

turbid::TurbidSamplePool run_turbid_sampling(VulkanContext& context, const std::string& path,
                                             const turbid::TurbidDomainRequestView& request) {
    VulkanTurbidSamplingPipeline pipeline(context);
    pipeline.create(path);
    const turbid::TurbidSamplingExecution execution{kNativeBackendVulkan, "vulkan.slang.turbid_sampling", 1};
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
