/*
 * Adds the shared scene methods and the backward optical simulation to the Vulkan scene class.
 */
#include "backends/vulkan/bind_optical_methods.h"

#include "backends/vulkan/bind_scene_manager.h"
#include "core/bindings/optical_backward.h"

namespace py = pybind11;

namespace orvik::vulkan {

namespace {

py::dict simulate_backward(VulkanSceneManager& scene, int32_t spp, int32_t max_depth, const py::iterable& outputs,
                           int32_t max_output_order, const py::object& progress) {
    // The lambda captures the scene, spp and max_depth by reference, so it must not outlive this
    // call.
    return bindings::simulate(
        progress, outputs, max_output_order,
        [&](OpticalBackwardResult& result, const ProgressCallback& callback, const OpticalOutputSelection& selection) {
            scene.simulate_backward(result, spp, max_depth, selection, callback);
        });
}

}  // namespace

void bind_media_and_optical_methods(py::module_& m) {
    SceneClass cls = scene_class(m);
    bind_shared_scene_methods(cls, {"optical turbid media"});
    // The outputs default is a one-element tuple because a bare Python string is itself an
    // iterable, and would yield its letters.
    bindings::def_scene_method(cls, "simulate_backward", &simulate_backward, py::arg("spp") = 16,
                               py::arg("max_depth") = 16, py::arg("outputs") = py::make_tuple("radiance"),
                               py::arg("max_output_order") = 0, py::arg("progress") = py::none());
}

}  // namespace orvik::vulkan
