// _vulkan_raw_trace: the raw ray-query rate of a VulkanSceneManager, the
// ceiling the _trace_vk modes are measured against. Benchmarks only: it is
// built beside them and never shipped.
//
// rate(scene, origins, directions, repeat) -> (rays per second, hits): the
// fastest of `repeat` submissions of vulkan_trace_distance.spv, which makes
// one closest-hit query per ray against the scene's top level and writes
// only the distance. The device's thread count is lavapipe's LP_NUM_THREADS,
// read when the device opens.

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>

#include "backends/vulkan/runtime/buffer.h"
#include "backends/vulkan/runtime/compute_pipeline.h"
#include "backends/vulkan/runtime/context.h"
#include "backends/vulkan/scene/scene_manager.h"
#include "backends/vulkan/shaders/shared/trace_records.h"

namespace py = pybind11;

namespace {

using namespace orvik::vulkan;
using Rays = py::array_t<float, py::array::c_style | py::array::forcecast>;

py::tuple rate(VulkanSceneManager& scene, const Rays& origins, const Rays& directions, int repeat) {
    if (origins.ndim() != 2 || origins.shape(1) != 3 || directions.ndim() != 2 || directions.shape(1) != 3 ||
        origins.shape(0) != directions.shape(0) || origins.shape(0) == 0 || repeat < 1) {
        throw std::invalid_argument("rate needs (N, 3) origins and directions, N > 0, and repeat >= 1");
    }
    if (!scene.is_built()) throw std::runtime_error("rate needs a built scene");
    VulkanContext& context = scene.context();
    const auto n = static_cast<uint32_t>(origins.shape(0));
    Buffer rays(context, VkDeviceSize{n} * sizeof(TraceRay), VK_BUFFER_USAGE_STORAGE_BUFFER_BIT, kHostCoherentMemory,
                kDeviceLocalHostCoherentMemory);
    Buffer distances(context, VkDeviceSize{n} * sizeof(float), VK_BUFFER_USAGE_STORAGE_BUFFER_BIT, kHostCoherentMemory,
                     kDeviceLocalHostCoherentMemory);
    auto* out = static_cast<TraceRay*>(rays.mapped);
    const float* o = origins.data();
    const float* d = directions.data();
    for (uint32_t i = 0; i < n; ++i) {
        out[i] = TraceRay{o[3 * i], o[3 * i + 1], o[3 * i + 2], 1e-4f, d[3 * i], d[3 * i + 1], d[3 * i + 2], 1e30f};
    }

    PipelineFamily family;
    double best = 1e30;
    try {
        const PipelineLayoutShape shape{3, true, sizeof(uint32_t)};
        create_family_layouts(context, family, "raw trace", shape);
        family.pipelines.push_back(create_compute_pipeline(context, ORVIK_BENCH_SPIRV_DIR "/vulkan_trace_distance.spv",
                                                           shape, "main", "raw trace"));
        CallDescriptorSet set(context, family, 2, true);
        set.write_acceleration_structure(scene.top_level());
        set.write_storage_buffers(1, {{&rays}, {&distances}});
        const DispatchGrid grid = dispatch_grid(workgroup_count(n, 64));
        for (int k = 0; k < repeat; ++k) {
            const auto start = std::chrono::steady_clock::now();
            context.immediate_submit([&](VkCommandBuffer cmd) {
                record_dispatch(cmd, family.pipelines.front(), family.pipeline_layout, set.set, &n, sizeof(n), grid);
                VkMemoryBarrier to_host{VK_STRUCTURE_TYPE_MEMORY_BARRIER};
                to_host.srcAccessMask = VK_ACCESS_SHADER_WRITE_BIT;
                to_host.dstAccessMask = VK_ACCESS_HOST_READ_BIT;
                vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, VK_PIPELINE_STAGE_HOST_BIT, 0, 1,
                                     &to_host, 0, nullptr, 0, nullptr);
            });
            best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        }
    } catch (...) {
        family.destroy(context.device());
        throw;
    }
    family.destroy(context.device());
    const auto* t = static_cast<const float*>(distances.mapped);
    const auto hits = std::count_if(t, t + n, [](float distance) { return distance >= 0.0f; });
    return py::make_tuple(n / best, hits);
}

}  // namespace

PYBIND11_MODULE(_vulkan_raw_trace, m) {
    // The scene class is _trace_vk's; importing it first registers it.
    py::module_::import("_trace_vk");
    m.def("rate", &rate, py::arg("scene"), py::arg("origins"), py::arg("directions"), py::arg("repeat"));
}
