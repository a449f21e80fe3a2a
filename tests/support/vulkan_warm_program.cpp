// Compiles one program on device 0 through the module's own pipeline code, so
// that the driver's on-disk shader cache holds it before the tests run it
// (tools/warm_vulkan_programs.py runs one program per process).
//
// usage: orvik_vulkan_warm_program --identity
//            prints the driver's identity (the pipeline cache file name:
//            vendor, device and cache UUID)
//        orvik_vulkan_warm_program FILE ENTRY BINDINGS RAY_QUERY [SPECIALIZATION]
//            compiles FILE at ENTRY with bindings 0..BINDINGS-1 (binding 0 an
//            acceleration structure when RAY_QUERY is 1), as the module does
#include <cstdint>
#include <iostream>
#include <optional>
#include <string>

#include "backends/vulkan/runtime/compute_pipeline.h"
#include "backends/vulkan/runtime/context.h"
#include "backends/vulkan/runtime/pipeline_cache.h"

namespace {

// The largest push block of any program; the range does not change the
// compiled code.
constexpr uint32_t kPushBytes = 128;

int usage() {
    std::cerr << "usage: orvik_vulkan_warm_program --identity\n"
                 "       orvik_vulkan_warm_program FILE ENTRY BINDINGS RAY_QUERY [SPECIALIZATION]\n";
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace orvik::vulkan;
    const bool identity = argc == 2 && std::string(argv[1]) == "--identity";
    if (!identity && argc != 5 && argc != 6) return usage();
    try {
        VulkanContext context(0, "");
        if (identity) {
            std::cout << pipeline_cache_file_name(context.physical_device) << "\n";
            return 0;
        }
        const uint32_t bindings = static_cast<uint32_t>(std::stoul(argv[3]));
        const bool ray_query = std::string(argv[4]) == "1";
        std::optional<uint32_t> specialization;
        if (argc == 6) specialization = static_cast<uint32_t>(std::stoul(argv[5]));
        PipelineFamily family;
        try {
            const PipelineLayoutShape shape{bindings, ray_query, kPushBytes};
            create_family_layouts(context, family, "warm", shape);
            family.pipelines.push_back(
                create_compute_pipeline(context, argv[1], shape, argv[2], "warm", specialization));
            // lavapipe turns the program into machine code (and caches it) at
            // its first dispatch, not when the pipeline is made; an empty
            // grid runs no invocation, so no descriptor needs a buffer.
            CallDescriptorSet set(context, family, bindings - (ray_query ? 1 : 0), ray_query, "warm");
            context.immediate_submit([&](VkCommandBuffer commands) {
                vkCmdBindPipeline(commands, VK_PIPELINE_BIND_POINT_COMPUTE, family.pipelines[0]);
                vkCmdBindDescriptorSets(commands, VK_PIPELINE_BIND_POINT_COMPUTE, family.pipeline_layout, 0, 1,
                                        &set.set, 0, nullptr);
                vkCmdDispatch(commands, 0, 0, 0);
            });
        } catch (...) {
            family.destroy(context.device());
            throw;
        }
        family.destroy(context.device());
        return 0;
    } catch (const std::exception& e) {
        std::cerr << argv[1] << ": " << e.what() << "\n";
        return 1;
    }
}
