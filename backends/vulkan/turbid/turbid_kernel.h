// The pinned Turbid kernels: the loader that accepts a program file only
// when its bytes are those pinned at build time, the per-call kernel object
// of the field kernels, and the Vulkan steps every Turbid kernel shares.
#pragma once

#include <vulkan/vulkan.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace orvik::vulkan {

class Buffer;
class PipelineHandleTable;
class VulkanContext;

// The build-time pin of a resident Turbid artifact ("turbid_state",
// "turbid_field_assemble", "turbid_observation_source",
// "turbid_field_lookup"): the SHA-256 of the program compiled with this
// module. std::out_of_range for another name.
std::string resident_turbid_artifact_pin(std::string_view name);

// The SHA-256 of bytes as 64 lowercase hexadecimal digits (sha256_hex_bytes).
std::string resident_artifact_sha256(const std::vector<uint8_t>& bytes);

// The file as 32-bit words, read once: the digest is taken of exactly the
// bytes returned. std::runtime_error "Vulkan resident Turbid artifact '" +
// name + "' is missing", "invalid Vulkan resident Turbid artifact '" + name +
// "'" (under 20 bytes, not whole words, unreadable, or no little-endian
// SPIR-V magic) or "... '" + name + "' hash is stale or unpinned", each
// ending ". No fallback was performed."
std::vector<uint32_t> load_resident_turbid_artifact(const std::string& path, const std::string& name,
                                                    const std::string& pin);

// A failed step of a Turbid kernel: its short name ("descriptor layout",
// "pipeline layout", "shader module", "compute pipeline", "descriptor pool",
// "descriptor set"), the Vulkan call and its result. Must throw.
using TurbidStepFailure = std::function<void(const char* step, const char* call, VkResult result)>;

// The set layout (bindings 0 to count - 1, storage buffers, compute stage)
// and the pipeline layout with one push range of push_bytes at offset 0.
// On failure neither handle is left.
void create_turbid_layouts(const VulkanContext& context, uint32_t bindings, uint32_t push_bytes,
                           VkDescriptorSetLayout& set_layout, VkPipelineLayout& pipeline_layout,
                           const TurbidStepFailure& fail);
// The context's pipeline (entry "main") of the words for the layouts of
// create_turbid_layouts(bindings, push_bytes); the caller never destroys it.
VkPipeline create_turbid_pipeline(const VulkanContext& context, const std::vector<uint32_t>& words, uint32_t bindings,
                                  uint32_t push_bytes, const TurbidStepFailure& fail);
// A pool of one set of `bindings` storage buffers and that set. The pool is
// left in `pool` for the caller to destroy, also when allocation fails.
VkDescriptorSet create_turbid_descriptor_set(const VulkanContext& context, uint32_t bindings,
                                             VkDescriptorSetLayout set_layout, VkDescriptorPool& pool,
                                             const TurbidStepFailure& fail);

// A descriptor pool that lives for one call; destroyed with the object.
struct TurbidCallPool {
    VkDevice device = VK_NULL_HANDLE;
    VkDescriptorPool pool = VK_NULL_HANDLE;

    explicit TurbidCallPool(VkDevice d) : device(d) {}
    ~TurbidCallPool() {
        if (pool != VK_NULL_HANDLE) vkDestroyDescriptorPool(device, pool, nullptr);
    }
    TurbidCallPool(const TurbidCallPool&) = delete;
    TurbidCallPool& operator=(const TurbidCallPool&) = delete;
};

// The bytes of a SPIR-V file, read once, or nothing when it does not open.
// Throws `invalid` when it is under 20 bytes (the header), not whole words,
// unreadable, or does not start with the SPIR-V magic stored little-endian.
std::optional<std::vector<uint8_t>> read_spirv_bytes(const std::string& path, const std::runtime_error& invalid);
// The bytes as little-endian 32-bit words.
std::vector<uint32_t> spirv_words(const std::vector<uint8_t>& bytes);

// Binds buffers[i] whole to binding i of set, in one update.
void write_storage_buffers(VkDevice device, VkDescriptorSet set, const std::vector<const Buffer*>& buffers);

// The layouts and pipeline of the pinned artifact `name` at path in three
// consecutive slots of the scene's handle table from first_slot (set layout,
// pipeline layout, pipeline), made when the pipeline slot is empty and stored
// only when every step succeeded; a failed step's handles are destroyed.
void ensure_pinned_turbid_pipeline(const VulkanContext& context, PipelineHandleTable& handles, size_t first_slot,
                                   const std::string& path, const std::string& name, uint32_t bindings,
                                   uint32_t push_bytes, const TurbidStepFailure& fail);

// One field kernel for one call: its layouts, the context's pipeline and a
// descriptor pool. The owner destroys it on every path (the destructor does
// too).
struct VulkanTurbidKernel {
    VkDevice device = VK_NULL_HANDLE;
    VkDescriptorSetLayout set_layout = VK_NULL_HANDLE;
    VkPipelineLayout pipeline_layout = VK_NULL_HANDLE;
    VkPipeline pipeline = VK_NULL_HANDLE;
    VkDescriptorPool descriptor_pool = VK_NULL_HANDLE;

    VulkanTurbidKernel() = default;
    ~VulkanTurbidKernel() { destroy(); }
    VulkanTurbidKernel(const VulkanTurbidKernel&) = delete;
    VulkanTurbidKernel& operator=(const VulkanTurbidKernel&) = delete;

    // Fills kernel from the pinned artifact at path and returns its one
    // descriptor set. std::runtime_error "Vulkan Turbid field: " + step +
    // " failed", or the loader's messages; what was made stays in kernel.
    static VkDescriptorSet create(const VulkanContext& context, const std::string& path, uint32_t bindings,
                                  uint32_t push_bytes, const std::string& name, const std::string& pin,
                                  VulkanTurbidKernel& kernel);
    // Pool (and with it the set), pipeline layout, set layout, each if it
    // exists; the handles are left null.
    void destroy() noexcept;
};

}  // namespace orvik::vulkan
