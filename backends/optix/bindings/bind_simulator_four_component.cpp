// The four-component imager method of Simulator.
#include "backends/optix/bindings/bind_scene_manager.h"
#include "backends/optix/bindings/bind_simulator.h"
#include "backends/optix/bindings/simulator_turn.h"
#include "core/bindings/four_component.h"

namespace py = pybind11;

namespace orvik::optix {

namespace {

// The launch is the argument of the dict builder, so it finishes, and the interpreter lock is
// taken again, before any Python object is made from its result.
py::dict simulate_four_component(Simulator& simulator, SceneManager& scene, std::int32_t num_samples,
                                 std::int32_t terrain_instance_id) {
    // The turn covers both simulator and scene and is taken before the pin; being destroyed in
    // reverse order, the pin goes first and the turn last.
    const SimulatorTurn turn(simulator, scene);
    const SceneDescription::QueryPin pin(scene);
    // The lambda captures only C++ objects and integers, which is what allows it to run without
    // the interpreter lock.
    return bindings::make_four_component_dict(bindings::without_python_lock(
        [&] { return simulator.simulate_four_component(scene, num_samples, terrain_instance_id); }));
}

}  // namespace

void bind_simulator_four_component_method(py::class_<Simulator>& cls) {
    // num_samples and terrain_instance_id are passed to the launcher unchecked by this layer, -1
    // included.
    cls.def("simulate_four_component", &simulate_four_component, py::arg("scene"), py::arg("num_samples") = 64,
            py::arg("terrain_instance_id") = -1,
            "Run FourComponentImager sunlit/shaded leaf/soil classification (Orthographic sensor only).\n\n"
            "Returns a dict with 'labels' uint8[height, width] (0-4; 1=sunlit soil, 2=sunlit leaf, 3=shaded soil, "
            "4=shaded leaf) and 'fractions' float32[height, width, 4] per-class sample fractions in that same class "
            "order. A first hit on the instance terrain_instance_id is soil; with -1 (the default) nothing is soil: "
            "every hit, the ground's included, is leaf (labels 2 and 4 only).");
}

}  // namespace orvik::optix
