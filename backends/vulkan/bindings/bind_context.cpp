/*
 * Exposes the Vulkan device context to Python, mostly as small getters over its fields. Opening a
 * device and saving the pipeline cache release the interpreter lock, so other Python threads can
 * go on meanwhile.
 */
#include "backends/vulkan/bindings/bind_context.h"

#include <memory>
#include <string>

#include "backends/vulkan/runtime/context.h"
#include "core/bindings/python_lock.h"
#include "core/bindings/single_init.h"

namespace py = pybind11;

namespace orvik::vulkan {

void bind_context_class(py::module_& m) {
    // The unique_ptr holder gives the Python object sole ownership: the context is destroyed with
    // it.
    py::class_<VulkanContext, std::unique_ptr<VulkanContext>> cls(m, "VulkanContext");
    // The directory is a std::string that pybind11 has already converted, not a Python object, so
    // the lambda may read it without the lock.
    cls.def(py::init([](int32_t device, const std::string& pipeline_cache_directory) {
                // Opening a device (and its layers) takes a while on a processor driver.
                return bindings::without_python_lock(
                    [&] { return std::make_unique<VulkanContext>(device, pipeline_cache_directory); });
            }),
            py::arg("device") = 0, py::arg("pipeline_cache_directory") = "")
        .def("device_name", [](const VulkanContext& c) { return c.device_info.name; })
        .def("device_index", [](const VulkanContext& c) { return c.device_index; })
        .def("physical_device_index", [](const VulkanContext& c) { return c.device_info.physical_index; })
        .def("total_vram_mb", [](const VulkanContext& c) { return c.device_info.device_local_bytes >> 20; })
        .def("api_version", [](const VulkanContext& c) { return c.device_info.api_version; })
        .def("queue_family_index", [](const VulkanContext& c) { return c.queue_family_index; })
        .def("pipeline_cache_persistent", [](const VulkanContext& c) { return !c.pipeline_cache_location.empty(); })
        .def("pipeline_cache_location", [](const VulkanContext& c) { return c.pipeline_cache_location; })
        .def("persist_pipeline_cache", [](VulkanContext& c) {
            // The return value becomes a Python object only after this inner call ends, when the
            // lock is held again.
            return bindings::without_python_lock([&] { return c.persist_pipeline_cache(); });
        });
    bindings::refuse_second_init(cls);
}

}  // namespace orvik::vulkan
