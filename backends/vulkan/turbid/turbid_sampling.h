// Leaf-area sampling of Turbid domains on Vulkan: the shared sampler with a
// device candidate generator, the program turbid_sampling.spv at a path the
// caller names (not pinned, not looked up beside the trace shader).
#pragma once

#include <vulkan/vulkan.h>

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "backends/vulkan/turbid/turbid_kernel.h"
#include "turbid/leaf_area_sampling.h"

namespace orvik::vulkan {

class VulkanContext;

// Throws std::runtime_error "Vulkan Turbid sampling: " + call + " failed ("
// + the code + ")" unless result is VK_SUCCESS.
void throw_turbid_sampling_error(VkResult result, const char* call);

// The program's words. std::runtime_error "Vulkan Turbid sampling shader is
// missing: " or "... is invalid: " (under 20 bytes, not whole words,
// unreadable, or no little-endian SPIR-V magic) + path + ". No fallback was
// performed."
std::vector<uint32_t> load_turbid_sampling_shader(const std::string& path);

// The generator's layouts and pipeline for one sampling run.
class VulkanTurbidSamplingPipeline {
public:
    explicit VulkanTurbidSamplingPipeline(VulkanContext& context) : context_(&context) {}
    ~VulkanTurbidSamplingPipeline() { destroy(); }
    VulkanTurbidSamplingPipeline(const VulkanTurbidSamplingPipeline&) = delete;
    VulkanTurbidSamplingPipeline& operator=(const VulkanTurbidSamplingPipeline&) = delete;

    // The set layout (five storage buffers), the pipeline layout (64-byte
    // push) and the pipeline; what a failed step left is destroyed by
    // destroy().
    void create(const std::string& path);
    // Pipeline, pipeline layout, set layout, each if it exists.
    void destroy() noexcept;

    // The generator hook: candidates first + k of the owner's stream into
    // records, from dispatches of 128-wide workgroups (at most 131,072
    // candidates each, with a poll for Ctrl-C before each). Buffers and
    // pool live for the call.
    void generate_candidates(const turbid::TurbidSamplingOwnerPlan& owner, uint32_t first,
                             std::span<turbid::TurbidSamplingCandidate> records) const;

private:
    VulkanContext* context_;
    VulkanTurbidKernel objects_;  // set layout, pipeline layout, pipeline; no pool
};

// The shared sampler with the device generator of the program at path, as
// executor "vulkan.slang.turbid_sampling"; the pipeline lives for the call.
turbid::TurbidSamplePool run_turbid_sampling(VulkanContext& context, const std::string& path,
                                             const turbid::TurbidDomainRequestView& request);

}  // namespace orvik::vulkan
