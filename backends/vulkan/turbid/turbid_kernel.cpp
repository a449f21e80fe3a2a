/*
 * Turns SPIR-V files on disk into compute pipelines whose bindings are all storage buffers. A file
 * is read once, checked for shape and magic, hashed against its pin and only then unpacked into
 * words for the driver. The creation helpers report a failed step through a callback that has to
 * throw, because they carry on if it returns. They serve two owners: a shared handle table, filled
 * once per group of three slots, and a VulkanTurbidKernel, which also has its own descriptor pool.
 * Pipelines come from the context's pipeline store, so the kernel never destroys them.
 */
#include "backends/vulkan/turbid/turbid_kernel.h"

#include <algorithm>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string_view>

#include "backends/vulkan/runtime/buffer.h"
#include "backends/vulkan/runtime/context.h"
#include "backends/vulkan/scene/scene_buffers.h"
#include "core/sha256.h"
#include "turbid_artifact_pins.h"

namespace orvik::vulkan {

namespace {

// The SPIR-V magic number 0x07230203 in little-endian byte order. A module stored big-endian is
// refused.
constexpr uint8_t kSpirvMagicBytes[4] = {0x03, 0x02, 0x23, 0x07};

std::runtime_error artifact_error(const std::string& what) {
    return std::runtime_error(what + " No fallback was performed.");
}

}  // namespace

// An unknown name throws instead of returning an empty pin, so a missing table entry is not
// mistaken for a changed file.
std::string resident_turbid_artifact_pin(std::string_view name) {
    for (const generated::ResidentTurbidArtifactPin& pin : generated::kResidentTurbidArtifactPins) {
        if (pin.name == name) return std::string(pin.sha256);
    }
    throw std::out_of_range("unknown Vulkan resident Turbid artifact '" + std::string(name) + "'");
}

std::string resident_artifact_sha256(const std::vector<uint8_t>& bytes) { return sha256_hex_bytes(bytes); }

// Returns nullopt only when the file cannot be opened. Content of the wrong shape throws the
// caller's `invalid`, so the caller can tell the two apart.
std::optional<std::vector<uint8_t>> read_spirv_bytes(const std::string& path, const std::runtime_error& invalid) {
    std::ifstream file(path, std::ios::binary | std::ios::ate);
    if (!file) return std::nullopt;
    // The file was opened at its end, so this position is its size. A failed tellg gives -1, which
    // the next test refuses.
    const std::streamoff size = file.tellg();
    // A SPIR-V module starts with a five-word header and consists of whole words. 16 bytes are too
    // short, and 22 are not a multiple of 4.
    if (size < 20 || size % 4 != 0) throw invalid;
    std::vector<uint8_t> bytes(static_cast<size_t>(size));
    file.seekg(0);
    if (!file.read(reinterpret_cast<char*>(bytes.data()), size) || file.gcount() != size) throw invalid;
    if (!std::equal(bytes.begin(), bytes.begin() + 4, kSpirvMagicBytes)) throw invalid;
    return bytes;
}

std::vector<uint32_t> spirv_words(const std::vector<uint8_t>& bytes) {
    std::vector<uint32_t> words(bytes.size() / 4);
    for (size_t i = 0; i < words.size(); ++i) {
        const uint8_t* b = bytes.data() + 4 * i;
        // Assembles each word from its bytes, so the result does not depend on the host's byte
        // order: 03 02 23 07 becomes 0x07230203. The bytes are widened before shifting so that the
        // top one cannot run into a sign bit.
        words[i] = uint32_t{b[0]} | uint32_t{b[1]} << 8 | uint32_t{b[2]} << 16 | uint32_t{b[3]} << 24;
    }
    return words;
}

std::vector<uint32_t> load_resident_turbid_artifact(const std::string& path, const std::string& name,
                                                    const std::string& pin) {
    // One read: the bytes hashed are the bytes handed to the driver.
    const std::optional<std::vector<uint8_t>> bytes =
        read_spirv_bytes(path, artifact_error("invalid Vulkan resident Turbid artifact '" + name + "'."));
    if (!bytes) throw artifact_error("Vulkan resident Turbid artifact '" + name + "' is missing.");
    // An exact string comparison, so a pin must be written in the same hex form that
    // sha256_hex_bytes returns.
    if (resident_artifact_sha256(*bytes) != pin) {
        throw artifact_error("Vulkan resident Turbid artifact '" + name + "' hash is stale or unpinned.");
    }
    return spirv_words(*bytes);
}

namespace {

// The short name of a failed creation step for TurbidStepFailure.
const char* turbid_step(const VulkanCreation& created) {
    // The view makes the comparisons below go by text, not by pointer. Any call not listed is
    // reported as the compute pipeline.
    const std::string_view call = created.call;
    if (call == "vkCreateDescriptorSetLayout") return "descriptor layout";
    if (call == "vkCreatePipelineLayout") return "pipeline layout";
    if (call == "vkCreateShaderModule") return "shader module";
    return "compute pipeline";
}

}  // namespace

// Both handles go to the caller, who must destroy them. The bindings and push size must equal
// those given to create_turbid_pipeline, or sets and push constants made for this layout will not
// fit the pipeline.
void create_turbid_layouts(const VulkanContext& context, uint32_t bindings, uint32_t push_bytes,
                           VkDescriptorSetLayout& set_layout, VkPipelineLayout& pipeline_layout,
                           const TurbidStepFailure& fail) {
    const VulkanCreation created =
        create_shaped_layouts(context.device(), {bindings, false, push_bytes}, set_layout, pipeline_layout);
    if (!created.ok()) fail(turbid_step(created), created.call, created.result);
}

VkPipeline create_turbid_pipeline(const VulkanContext& context, const std::vector<uint32_t>& words, uint32_t bindings,
                                  uint32_t push_bytes, const TurbidStepFailure& fail) {
    VkPipeline pipeline = VK_NULL_HANDLE;
    // May return a pipeline that already exists for the same words and shape, so the handle is
    // shared and the caller must not destroy it.
    const VulkanCreation created = context.pipelines.find_or_create(
        context.device(), context.pipeline_cache, words, "main", std::nullopt, {bindings, false, push_bytes}, pipeline);
    if (!created.ok()) fail(turbid_step(created), created.call, created.result);
    return pipeline;
}

// The pool has room for exactly this one set. The set is never freed on its own but goes away with
// the pool, which the caller owns.
VkDescriptorSet create_turbid_descriptor_set(const VulkanContext& context, uint32_t bindings,
                                             VkDescriptorSetLayout set_layout, VkDescriptorPool& pool,
                                             const TurbidStepFailure& fail) {
    const VkDescriptorPoolSize size{VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, bindings};
    VkDescriptorPoolCreateInfo pool_info{VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO};
    pool_info.maxSets = 1;
    pool_info.poolSizeCount = 1;
    pool_info.pPoolSizes = &size;
    // An injected result replaces the real call, so `pool` then keeps the value it came with.
    const std::optional<VkResult> injected = context.take_injected_failure("vkCreateDescriptorPool");
    VkResult result = injected ? *injected : vkCreateDescriptorPool(context.device(), &pool_info, nullptr, &pool);
    if (result != VK_SUCCESS) fail("descriptor pool", "vkCreateDescriptorPool", result);

    VkDescriptorSetAllocateInfo allocate{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO};
    allocate.descriptorPool = pool;
    allocate.descriptorSetCount = 1;
    allocate.pSetLayouts = &set_layout;
    VkDescriptorSet set = VK_NULL_HANDLE;
    result = vkAllocateDescriptorSets(context.device(), &allocate, &set);
    if (result != VK_SUCCESS) fail("descriptor set", "vkAllocateDescriptorSets", result);
    return set;
}

// The position in the list is the binding number, so the order must match the shader's bindings.
// The set must not be in use by pending commands.
void write_storage_buffers(VkDevice device, VkDescriptorSet set, const std::vector<const Buffer*>& buffers) {
    // Sized up front because each write keeps a pointer into `infos`; growing the vector later
    // would leave those pointers dangling.
    std::vector<VkDescriptorBufferInfo> infos(buffers.size());
    std::vector<VkWriteDescriptorSet> writes(buffers.size());
    for (size_t i = 0; i < buffers.size(); ++i) {
        infos[i] = {buffers[i]->buffer, 0, VK_WHOLE_SIZE};
        writes[i] = {VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET};
        writes[i].dstSet = set;
        writes[i].dstBinding = static_cast<uint32_t>(i);
        writes[i].descriptorCount = 1;
        writes[i].descriptorType = VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
        writes[i].pBufferInfo = &infos[i];
    }
    vkUpdateDescriptorSets(device, static_cast<uint32_t>(writes.size()), writes.data(), 0, nullptr);
}

void ensure_pinned_turbid_pipeline(const VulkanContext& context, PipelineHandleTable& handles, size_t first_slot,
                                   const std::string& path, const std::string& name, uint32_t bindings,
                                   uint32_t push_bytes, const TurbidStepFailure& fail) {
    // The three slots hold the set layout, the pipeline layout and the pipeline. The pipeline is
    // stored last, so a filled third slot means the group is complete; with first_slot 6 that is
    // slot 8.
    if (!handles.empty(first_slot + 2)) return;
    VulkanTurbidKernel made;  // destroys whatever a failed step left
    made.device = context.device();
    create_turbid_layouts(context, bindings, push_bytes, made.set_layout, made.pipeline_layout, fail);
    const std::vector<uint32_t> words = load_resident_turbid_artifact(path, name, resident_turbid_artifact_pin(name));
    const VkPipeline pipeline = create_turbid_pipeline(context, words, bindings, push_bytes, fail);
    handles.set(first_slot, made.set_layout);
    // The table has taken over the handle. Clearing it here keeps the destructor of `made` from
    // destroying a layout the table still uses.
    made.set_layout = VK_NULL_HANDLE;
    handles.set(first_slot + 1, made.pipeline_layout);
    made.pipeline_layout = VK_NULL_HANDLE;
    handles.set(first_slot + 2, pipeline);
}

// Fills `kernel` step by step, so after a failure it holds what was already made and can release
// it. The returned set belongs to the kernel's pool and is valid only as long as that pool.
VkDescriptorSet VulkanTurbidKernel::create(const VulkanContext& context, const std::string& path, uint32_t bindings,
                                           uint32_t push_bytes, const std::string& name, const std::string& pin,
                                           VulkanTurbidKernel& kernel) {
    const TurbidStepFailure fail = [](const char* step, const char*, VkResult) {
        throw std::runtime_error(std::string("Vulkan Turbid field: ") + step + " failed");
    };
    // Set before anything is created, because destroy does nothing while the device is null.
    kernel.device = context.device();
    create_turbid_layouts(context, bindings, push_bytes, kernel.set_layout, kernel.pipeline_layout, fail);
    const std::vector<uint32_t> words = load_resident_turbid_artifact(path, name, pin);
    kernel.pipeline = create_turbid_pipeline(context, words, bindings, push_bytes, fail);
    return create_turbid_descriptor_set(context, bindings, kernel.set_layout, kernel.descriptor_pool, fail);
}

// Can be called repeatedly, since the handles are cleared at the end. The device must have
// finished all work that uses the descriptor set.
void VulkanTurbidKernel::destroy() noexcept {
    if (device == VK_NULL_HANDLE) return;
    if (descriptor_pool != VK_NULL_HANDLE) vkDestroyDescriptorPool(device, descriptor_pool, nullptr);
    if (pipeline_layout != VK_NULL_HANDLE) vkDestroyPipelineLayout(device, pipeline_layout, nullptr);
    if (set_layout != VK_NULL_HANDLE) vkDestroyDescriptorSetLayout(device, set_layout, nullptr);
    descriptor_pool = VK_NULL_HANDLE;
    // Only forgotten, not destroyed: the pipeline came from the context's store, and other users
    // may share it.
    pipeline = VK_NULL_HANDLE;
    pipeline_layout = VK_NULL_HANDLE;
    set_layout = VK_NULL_HANDLE;
}

}  // namespace orvik::vulkan
