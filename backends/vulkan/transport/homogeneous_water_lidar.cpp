/*
 * Runs one bathymetric LiDAR request through a compute kernel read from a SPIR-V file. The words
 * of the file are checked first, then come the layouts and the pipeline, two host-visible buffers
 * for request and result, a descriptor set, and a single workgroup whose output is copied back.
 * Nothing is kept here between calls: the pipeline belongs to the context's cache, and the other
 * objects are locals released when the call ends. A bad kernel file, or a failed layout, pipeline,
 * pool or set creation, becomes a std::runtime_error.
 */
#include "backends/vulkan/transport/homogeneous_water_lidar.h"

#include <chrono>
#include <cstring>
#include <fstream>
#include <stdexcept>

#include "backends/vulkan/runtime/buffer.h"
#include "backends/vulkan/runtime/compute_pipeline.h"
#include "backends/vulkan/runtime/context.h"

namespace orvik::vulkan {

namespace {

using integrator::HomogeneousWaterLidarRequest;
using integrator::HomogeneousWaterLidarResult;

constexpr uint32_t kSpirvMagic = 0x07230203u;
constexpr std::uint8_t kLidarWaveformWorkflow = 15;

// Both structs travel byte for byte through storage buffers. A field added or resized on the host
// alone would shift what the kernel reads, and these sizes stop the build when the total changes.
static_assert(sizeof(HomogeneousWaterLidarRequest) == 108);
static_assert(sizeof(HomogeneousWaterLidarResult) == 48);

std::runtime_error shader_error(const char* what, const std::string& path) {
    return std::runtime_error(std::string("Vulkan bathymetric LiDAR shader is ") + what + ": " + path +
                              ". No fallback was performed.");
}

double seconds_between(std::chrono::steady_clock::time_point a, std::chrono::steady_clock::time_point b) {
    return std::chrono::duration<double>(b - a).count();
}

// The objects of one call, destroyed in reverse order of creation whatever
// the call's outcome.
struct WaterLidarObjects {
    // Must be set before any other handle, because the destructor passes it to each destroy call.
    VkDevice device = VK_NULL_HANDLE;
    VkDescriptorSetLayout set_layout = VK_NULL_HANDLE;
    VkPipelineLayout pipeline_layout = VK_NULL_HANDLE;
    // Left out of the destructor because the context's cache may hand the same pipeline to a later
    // call.
    VkPipeline pipeline = VK_NULL_HANDLE;  // the context's
    VkDescriptorPool pool = VK_NULL_HANDLE;

    // A handle that was never created is still null and is skipped, so an exception halfway
    // through setup cleans up just what exists. Destroying the pool also frees the descriptor set
    // allocated from it.
    ~WaterLidarObjects() {
        if (pool != VK_NULL_HANDLE) vkDestroyDescriptorPool(device, pool, nullptr);
        if (pipeline_layout != VK_NULL_HANDLE) vkDestroyPipelineLayout(device, pipeline_layout, nullptr);
        if (set_layout != VK_NULL_HANDLE) vkDestroyDescriptorSetLayout(device, set_layout, nullptr);
    }
};

}  // namespace

void throw_bathymetric_lidar_error(VkResult result, const std::string& call) {
    if (result == VK_SUCCESS) return;
    throw std::runtime_error("Vulkan bathymetric LiDAR: " + call + " failed (" +
                             std::to_string(static_cast<int32_t>(result)) + "). No fallback was performed.");
}

std::vector<uint32_t> load_bathymetric_lidar_shader(const std::string& path) {
    // Opened at the end so that tellg gives the size. If tellg fails it returns -1, which the size
    // test below rejects.
    std::ifstream file(path, std::ios::binary | std::ios::ate);
    if (!file) throw shader_error("missing", path);
    const std::streamoff size = file.tellg();
    // A SPIR-V module starts with a header of five 32-bit words, hence the 20 bytes, and consists
    // of whole words throughout.
    if (size < 20 || size % 4 != 0) throw shader_error("invalid", path);
    std::vector<uint32_t> words(static_cast<size_t>(size) / 4);
    file.seekg(0);
    if (!file.read(reinterpret_cast<char*>(words.data()), size)) throw shader_error("invalid", path);
    // The magic is defined little-endian; a big-endian host would read it swapped.
    const auto* first = reinterpret_cast<const unsigned char*>(words.data());
    // Built from single bytes, the value is the same on any host: 03 02 23 07 in the file gives
    // 0x07230203.
    const uint32_t magic =
        uint32_t{first[0]} | (uint32_t{first[1]} << 8) | (uint32_t{first[2]} << 16) | (uint32_t{first[3]} << 24);
    if (magic != kSpirvMagic) throw shader_error("invalid", path);
    return words;
}

integrator::HomogeneousWaterLidarRun run_homogeneous_water_lidar(VulkanContext& context, const std::string& spirv_path,
                                                                 const HomogeneousWaterLidarRequest& request) {
    using clock = std::chrono::steady_clock;
    const clock::time_point t0 = clock::now();
    const std::vector<uint32_t> code = load_bathymetric_lidar_shader(spirv_path);
    WaterLidarObjects objects;
    objects.device = context.device();
    const VkDevice device = context.device();

    // Two storage buffers, no acceleration structure and no push constants. The pool size and the
    // descriptor writes below use the same count of two.
    constexpr PipelineLayoutShape kShape{2, false, 0};
    VulkanCreation created = create_shaped_layouts(device, kShape, objects.set_layout, objects.pipeline_layout);
    // The pipeline is tried only once the layouts exist. Either failure leaves its code and call
    // name in created, so one throw below serves both.
    if (created.ok()) {
        created = context.pipelines.find_or_create(device, context.pipeline_cache, code, "homogeneousWaterLidar",
                                                   std::nullopt, kShape, objects.pipeline);
    }
    if (!created.ok()) throw_bathymetric_lidar_error(created.result, created.call);
    const clock::time_point t1 = clock::now();

    // Buffers are declared after the objects so that they go last.
    Buffer request_buffer(context, sizeof request, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT, kHostCoherentMemory);
    Buffer result_buffer(context, sizeof(HomogeneousWaterLidarResult), VK_BUFFER_USAGE_STORAGE_BUFFER_BIT,
                         kHostCoherentMemory);
    // The memory is host coherent, so the upload needs no flush before the submit.
    request_buffer.upload(&request, sizeof request, 0);

    VkDescriptorPoolSize pool_size{VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 2};
    VkDescriptorPoolCreateInfo pool_info{VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO};
    pool_info.maxSets = 1;
    pool_info.poolSizeCount = 1;
    pool_info.pPoolSizes = &pool_size;
    // An injected failure takes the place of the real call. The pool handle then stays null and
    // the destructor skips it.
    const std::optional<VkResult> injected = context.take_injected_failure("vkCreateDescriptorPool");
    throw_bathymetric_lidar_error(
        injected ? *injected : vkCreateDescriptorPool(device, &pool_info, nullptr, &objects.pool),
        "vkCreateDescriptorPool");
    VkDescriptorSetAllocateInfo allocate{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO};
    allocate.descriptorPool = objects.pool;
    allocate.descriptorSetCount = 1;
    allocate.pSetLayouts = &objects.set_layout;
    VkDescriptorSet set = VK_NULL_HANDLE;
    throw_bathymetric_lidar_error(vkAllocateDescriptorSets(device, &allocate, &set), "vkAllocateDescriptorSets");
    // The array index is the binding number: the request at 0, the result at 1.
    const VkDescriptorBufferInfo infos[2]{{request_buffer.buffer, 0, VK_WHOLE_SIZE},
                                          {result_buffer.buffer, 0, VK_WHOLE_SIZE}};
    VkWriteDescriptorSet writes[2]{};
    for (uint32_t i = 0; i < 2; ++i) {
        writes[i].sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
        writes[i].dstSet = set;
        writes[i].dstBinding = i;
        writes[i].descriptorCount = 1;
        writes[i].descriptorType = VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
        writes[i].pBufferInfo = &infos[i];
    }
    vkUpdateDescriptorSets(device, 2, writes, 0, nullptr);
    const clock::time_point t2 = clock::now();

    context.immediate_submit([&](VkCommandBuffer command_buffer) {
        vkCmdBindPipeline(command_buffer, VK_PIPELINE_BIND_POINT_COMPUTE, objects.pipeline);
        vkCmdBindDescriptorSets(command_buffer, VK_PIPELINE_BIND_POINT_COMPUTE, objects.pipeline_layout, 0, 1, &set, 0,
                                nullptr);
        vkCmdDispatch(command_buffer, 1, 1, 1);
        // Makes the kernel's writes visible to the host, which reads the result buffer directly,
        // without a staging copy.
        record_memory_barrier(command_buffer, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, VK_ACCESS_SHADER_WRITE_BIT,
                              VK_PIPELINE_STAGE_HOST_BIT, VK_ACCESS_HOST_READ_BIT);
    });

    integrator::HomogeneousWaterLidarRun run;
    std::memset(&run.result, 0, sizeof run.result);
    run.execution.workflow = kLidarWaveformWorkflow;
    run.execution.executor = "vulkan.slang.homogeneous_water_lidar";
    run.execution.native = true;
    result_buffer.download(&run.result, sizeof run.result, 0);
    const clock::time_point t3 = clock::now();
    // The time from t1 to t2, spent on buffers and descriptors, is counted in neither figure.
    run.execution.pipeline_create_jit_seconds = seconds_between(t0, t1);
    run.execution.dispatch_seconds = seconds_between(t2, t3);
    return run;
}

}  // namespace orvik::vulkan
