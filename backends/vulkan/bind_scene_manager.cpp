#include "backends/vulkan/bind_scene_manager.h"

#include <memory>
#include <span>
#include <stdexcept>
#include <string>

#include "backends/vulkan/context.h"
#include "backends/vulkan/scene_manager.h"
#include "core/bindings/scene_binding.h"

namespace py = pybind11;

namespace orvik::vulkan {

void bind_scene_manager_class(py::module_& m) {
    py::class_<VulkanSceneManager> cls(m, "VulkanSceneManager");
    // The scene keeps a plain pointer to the native context; the Python
    // context lives at least as long as the scene (keep_alive).
    cls.def(py::init([](VulkanContext* context, std::string trace_shader) {
                if (context == nullptr) throw std::runtime_error("VulkanSceneManager needs a VulkanContext, not None");
                return std::make_unique<VulkanSceneManager>(context, std::move(trace_shader));
            }),
            py::arg("context"), py::arg("trace_shader"), py::keep_alive<1, 2>());
    bindings::bind_scene_manager_methods(cls);
    // Copies the values in row-major order, whatever the array's shape.
    cls.def(
        "update_spectral_params",
        [](VulkanSceneManager& scene, int32_t offset, const bindings::F32CArray& parameters) {
            scene.update_spectral_params(offset, std::span<const float>(parameters.data(), parameters.size()));
        },
        py::arg("offset"), py::arg("parameters"));
}

}  // namespace orvik::vulkan
