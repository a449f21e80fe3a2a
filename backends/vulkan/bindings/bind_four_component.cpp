/*
 * Adds simulate_four_component to a VulkanSceneManager class that the module must already hold, as
 * the class is looked up by name and not created here. The result goes straight from the scene
 * call into a Python dict.
 */
#include "backends/vulkan/bindings/bind_four_component.h"

#include "backends/vulkan/bindings/bind_scene_manager.h"
#include "core/bindings/four_component.h"
#include "core/bindings/python_lock.h"

namespace py = pybind11;

namespace orvik::vulkan {

void bind_four_component_method(py::module_& m) {
    auto cls = py::reinterpret_borrow<py::class_<VulkanSceneManager>>(m.attr("VulkanSceneManager"));
    bindings::def_scene_method(
        cls, "simulate_four_component", bindings::SettingsCheck::in_mode,
        +[](VulkanSceneManager& scene, int32_t num_samples, int32_t terrain_instance_id) {
            // The inner call runs without the Python lock and returns a plain C++ result. The dict
            // is built after the lock is back, since creating Python objects requires it.
            return bindings::make_four_component_dict(bindings::without_python_lock(
                [&] { return scene.simulate_four_component(num_samples, terrain_instance_id); }));
        },
        py::arg("num_samples") = 64, py::arg("terrain_instance_id") = -1,
        "Run FourComponentImager sunlit/shaded leaf/soil classification on the Vulkan Ray Query backend "
        "(Orthographic sensor only). Returns a dict with 'labels' uint8[height, width] (0-4) and 'fractions' "
        "float32[height, width, 4]. A first hit on the instance "
        "terrain_instance_id is soil; with -1 (the default) nothing is soil: every hit, the ground's included, is "
        "leaf (labels 2 and 4 only).");
}

}  // namespace orvik::vulkan
