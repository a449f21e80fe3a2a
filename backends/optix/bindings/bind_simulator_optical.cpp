// The optical simulation methods of Simulator.
#include "backends/optix/bindings/bind_scene_manager.h"
#include "backends/optix/bindings/bind_simulator.h"
#include "backends/optix/bindings/missing_features.h"
#include "backends/optix/bindings/simulator_turn.h"
#include "backends/optix/transport/optical_backward.h"
#include "core/bindings/optical_backward.h"
#include "core/bindings/unshaded_surfaces.h"

namespace py = pybind11;

namespace orvik::optix {

namespace {

// The scene stays pinned for the whole run, progress callbacks included.
py::dict simulate_backward_image(Simulator& simulator, SceneManager& scene, std::int32_t spp, std::int32_t max_depth,
                                 const py::object& progress, const py::iterable& outputs,
                                 std::int32_t max_output_order) {
    // Taken outside the lambda, like the pin, so both outlast the run, the warning and the
    // handling of any exception that passes through refusing_missing_features.
    const SimulatorTurn turn(simulator, scene);
    const SceneDescription::QueryPin pin(scene);
    return refusing_missing_features([&] {
        // bindings::simulate receives the Python arguments and supplies the lambda with a C++
        // callback and output selection; the lambda only adds the scene and sampling settings and
        // stores the result through the reference.
        py::dict image = bindings::simulate(progress, outputs, max_output_order,
                                            [&](OpticalBackwardResult& result, const ProgressCallback& callback,
                                                const OpticalOutputSelection& selection) {
                                                result = simulator.simulate(scene, spp, max_depth, callback, selection);
                                            });
        bindings::warn_unshaded_surfaces(scene, bindings::RunLight::scene_mode);
        return image;
    });
}

}  // namespace

void bind_simulator_optical_methods(py::class_<Simulator>& cls) {
    // The default for outputs is a one-element tuple because the parameter is an iterable of
    // names.
    cls.def("simulate", &simulate_backward_image, py::arg("scene"), py::arg("spp") = 16, py::arg("max_depth") = 16,
            py::arg("progress") = py::none(), py::arg("outputs") = py::make_tuple("radiance"),
            py::arg("max_output_order") = 0);
    // The remaining optical methods are registered from here, so a caller of this function must
    // not register them again.
    bind_simulator_photon_methods(cls);
    bind_simulator_four_component_method(cls);
}

}  // namespace orvik::optix
