/*
 * Exposes the four-component classification as one Python function: a small lambda packs the
 * arguments, runs the Embree kernel without the interpreter lock and converts the labels and
 * fractions.
 */
#include "backends/cpu/bindings/bind_four_component.h"

#include "backends/cpu/bindings/bind_embree_scene_manager.h"
#include "backends/cpu/transport/embree_modes.h"
#include "core/bindings/four_component.h"
#include "core/bindings/python_lock.h"

#include <utility>

namespace py = pybind11;

namespace orvik::embree {

void bind_four_component_function(py::module_& m) {
    // The plus sign before the lambda turns it into a plain function pointer, the same kind of
    // argument the other registrations pass.
    bindings::def_scene_function(
        m, "simulate_four_component_cpu", bindings::SettingsCheck::in_mode,
        +[](const EmbreeSceneManager& scene, int32_t num_samples, int32_t terrain_instance_id, int32_t num_threads) {
            // Declared outside the inner lambda, because it is converted to Python objects only
            // after the lock is held again.
            FourComponentResult result;
            bindings::without_python_lock([&] {
                // All three request values are int32_t and matched by position, so a swap would
                // compile.
                run_four_component(result, scene, FourComponentRequest{num_samples, terrain_instance_id, num_threads});
            });
            return bindings::make_four_component_dict(std::move(result));
        },
        py::arg("scene"), py::arg("num_samples") = 64, py::arg("terrain_instance_id") = -1, py::arg("num_threads") = 0,
        "Run FourComponentImager sunlit/shaded leaf/soil classification on the Embree CPU backend (Orthographic "
        "sensor only). Returns a dict with 'labels' uint8[height, width] (0-4) and 'fractions' float32[height, "
        "width, 4]. A first hit on the instance "
        "terrain_instance_id is soil; with -1 (the default) nothing is soil: every hit, the ground's included, is "
        "leaf (labels 2 and 4 only).");
}

}  // namespace orvik::embree
