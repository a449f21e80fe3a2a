// _orvik_vulkan_seam: arms the VulkanContext failure seams of a _trace_vk
// context (a refused call, a garbage download) and holds its pipeline
// creations, from Python tests, so that the module itself carries no test
// hook.
// The context type is the one _trace_vk registered, shared across modules
// as the benchmarks' _vulkan_raw_trace shares the scene.
#include <pybind11/pybind11.h>

#include <string>

#include "backends/vulkan/runtime/context.h"

PYBIND11_MODULE(_orvik_vulkan_seam, m) {
    m.def(
        "fail_next_call",
        [](orvik::vulkan::VulkanContext& context, const std::string& name, int32_t result, uint32_t passing) {
            context.fail_next_call(name, static_cast<VkResult>(result), passing);
        },
        pybind11::arg("context"), pybind11::arg("name"), pybind11::arg("result") = -2, pybind11::arg("passing") = 0);
    // Holds the context's new pipeline creations before the driver until
    // released (held=False) or the context closes.
    m.def(
        "hold_pipeline_creations",
        [](orvik::vulkan::VulkanContext& context, bool held) { context.pipelines.hold_creations(held); },
        pybind11::arg("context"), pybind11::arg("held") = true);
    m.def(
        "held_pipeline_creations",
        [](const orvik::vulkan::VulkanContext& context) { return context.pipelines.held_creations(); },
        pybind11::arg("context"));
    m.def(
        "pipeline_count",
        [](const orvik::vulkan::VulkanContext& context) { return context.pipelines.pipeline_count(); },
        pybind11::arg("context"));
    m.def(
        "poison_next_download",
        [](orvik::vulkan::VulkanContext& context, uint32_t passing) { context.poison_next_download(passing); },
        pybind11::arg("context"), pybind11::arg("passing") = 0);
}
