// The forward (fPAR, BRF) and flux (irradiance-map) methods of Simulator.
#include "backends/optix/bindings/bind_scene_manager.h"
#include "backends/optix/bindings/bind_simulator.h"
#include "backends/optix/bindings/missing_features.h"
#include "backends/optix/bindings/simulator_turn.h"
#include "backends/optix/transport/optical_backward.h"
#include "core/bindings/array_extents.h"
#include "core/bindings/checked_array.h"
#include "core/bindings/photon_result.h"
#include "core/bindings/progress.h"
#include "core/bindings/unshaded_surfaces.h"

#include <pybind11/numpy.h>

namespace py = pybind11;

namespace orvik::optix {

namespace {

using FloatArray = bindings::CheckedArray<float, py::array::forcecast>;

// The scene stays pinned for the whole run, progress callbacks included.
py::dict simulate_forward(Simulator& simulator, SceneManager& scene, std::int32_t nx, std::int32_t ny,
                          const FloatArray& layer_heights, std::int64_t num_photons, std::int32_t num_bands,
                          bool per_leaf, const FloatArray& brf_directions, std::int32_t num_brf_dirs, float prob_sun,
                          std::int32_t max_depth, std::int32_t terrain_instance_id, bool track_incident, bool decompose,
                          const py::object& progress) {
    // The turn is held while the request is built and while the warnings are issued, not just
    // during the launch.
    const SimulatorTurn turn(simulator, scene);
    OpticalForwardRequest request;
    // The heights must be one-dimensional; the last two arguments give the name and expected shape
    // for the error message.
    request.layer_heights = bindings::one_dimensional_values(layer_heights, "layer_heights", "(n,)");
    request.num_photons = num_photons;
    request.num_bands = num_bands;
    request.per_leaf = per_leaf;
    request.prob_sun = prob_sun;
    request.decompose = decompose;
    // The incident power is always tallied and returned, as the other
    // modules do; track_incident stays accepted for the callers that pass it.
    static_cast<void>(track_incident);
    request.max_depth = max_depth;
    request.terrain_instance_id = terrain_instance_id;
    request.nx = nx;
    request.ny = ny;
    // Made while the interpreter lock is held, since it takes a Python object; the launch itself
    // sees only the resulting callback.
    request.progress = bindings::make_progress_callback(progress);
    request.num_brf_dirs = num_brf_dirs;
    // The directions are read only when some are asked for, so with a count of 0 or less the array
    // is ignored, whatever its shape. Two directions take 2 * 3 = 6 values in one flat array.
    if (num_brf_dirs > 0)
        request.brf_directions =
            bindings::one_dimensional_values(brf_directions, "brf_directions", "(3 * num_brf_dirs,)");
    const SceneDescription::QueryPin pin(scene);
    // The launch, the warnings and the conversion all run inside this wrapper, and each return
    // value passes through it unchanged in type as a dict.
    return refusing_missing_features([&] {
        const OpticalForwardResult result =
            bindings::without_python_lock([&] { return simulator.simulate_forward(scene, request); });
        // Both warnings wait until the launch has succeeded and the interpreter lock is held
        // again. This one compares the scene's sky with the prob_sun used for the run.
        bindings::warn_when_sky_left_out(scene.sky(), prob_sun);
        bindings::warn_unshaded_surfaces(scene);
        // The clamp matches the test above: a negative direction count was run without directions,
        // so -1 is reported as 0 and cannot become a negative array dimension.
        return bindings::make_forward_result_dict(result, num_bands, std::max(num_brf_dirs, 0), per_leaf);
    });
}

// Follows the same steps as simulate_forward, but every setting is a scalar, so the progress
// callback is the only Python object to convert before the launch.
py::dict simulate_flux(Simulator& simulator, SceneManager& scene, std::int32_t nx, std::int32_t ny,
                       std::int64_t num_photons, std::int32_t num_bands, float prob_sun, std::int32_t max_bounces,
                       std::int32_t max_depth, std::int32_t rr_depth, bool decompose, const py::object& progress) {
    const SimulatorTurn turn(simulator, scene);
    OpticalFluxRequest request;
    request.nx = nx;
    request.ny = ny;
    request.num_photons = num_photons;
    request.num_bands = num_bands;
    request.prob_sun = prob_sun;
    request.max_bounces = max_bounces;
    request.max_depth = max_depth;
    request.rr_depth = rr_depth;
    request.decompose = decompose;
    request.progress = bindings::make_progress_callback(progress);
    // Pinned once the request is complete and before the interpreter lock is released; it lasts
    // until the result dict has been built.
    const SceneDescription::QueryPin pin(scene);
    return refusing_missing_features([&] {
        const FluxResult result =
            bindings::without_python_lock([&] { return simulator.simulate_flux(scene, request); });
        bindings::warn_when_sky_left_out(scene.sky(), prob_sun);
        bindings::warn_unshaded_surfaces(scene);
        // Receives the band count and the decompose flag of the request, so both must be the
        // values the launch ran with.
        return bindings::make_flux_result_dict(result, num_bands, decompose);
    });
}

}  // namespace

void bind_simulator_photon_methods(py::class_<Simulator>& cls) {
    // layer_heights has no default although nx and ny before it do, so a caller who omits those
    // two must pass it by keyword.
    cls.def("simulate_forward", &simulate_forward, py::arg("scene"), py::arg("nx") = 1, py::arg("ny") = 1,
            py::arg("layer_heights"), py::arg("num_photons") = 10000000, py::arg("num_bands") = 1,
            py::arg("per_leaf") = false, py::arg("brf_directions") = FloatArray(std::vector<py::ssize_t>{0}),
            py::arg("num_brf_dirs") = 0, py::arg("prob_sun") = 1.0f, py::arg("max_depth") = 16,
            py::arg("terrain_instance_id") = -1, py::arg("track_incident") = false, py::arg("decompose") = false,
            py::arg("progress") = py::none());
    // Grid size, photon count and band count must be given here, unlike in simulate_forward, where
    // each of them has a default.
    cls.def("simulate_flux", &simulate_flux, py::arg("scene"), py::arg("nx"), py::arg("ny"), py::arg("num_photons"),
            py::arg("num_bands"), py::arg("prob_sun") = 1.0f, py::arg("max_bounces") = 0, py::arg("max_depth") = 16,
            py::arg("rr_depth") = 5, py::arg("decompose") = false, py::arg("progress") = py::none());
}

}  // namespace orvik::optix
