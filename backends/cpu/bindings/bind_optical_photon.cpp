/*
 * Binds two photon runs on the Embree scene, a forward simulation with layers and optional BRF
 * directions, and a flux simulation on a grid. Both copy their arguments into a request, make the
 * progress callback, run the kernel without the interpreter lock, issue the warnings and then
 * build the dictionary.
 */
#include "backends/cpu/bindings/bind_optical_photon.h"

#include "backends/cpu/bindings/bind_embree_scene_manager.h"

#include "backends/cpu/transport/embree_modes.h"
#include "core/bindings/array_extents.h"
#include "core/bindings/photon_result.h"
#include "core/bindings/python_lock.h"
#include "core/bindings/progress.h"
#include "core/bindings/unshaded_surfaces.h"

#include <vector>

namespace py = pybind11;

namespace orvik::bindings {
namespace {

using FloatArray = CheckedArray<float, py::array::forcecast>;

}  // namespace

py::dict simulate_forward_cpu(const embree::EmbreeSceneManager& scene, int32_t nx, int32_t ny,
                              const FloatArray& layer_heights, int64_t num_photons, int32_t num_bands, bool per_leaf,
                              const FloatArray& brf_directions, int32_t num_brf_dirs, float prob_sun, int32_t max_depth,
                              int32_t terrain_instance_id, const py::object& progress) {
    ForwardPhotonRequest request;
    request.nx = nx;
    request.ny = ny;
    // The texts are the argument's name and its expected shape, for use in an error message.
    request.layer_heights = one_dimensional_values(layer_heights, "layer_heights", "(n,)");
    request.num_photons = num_photons;
    request.num_bands = num_bands;
    request.per_leaf = per_leaf;
    request.prob_sun = prob_sun;
    // With no directions requested or an empty array, the request keeps its initial brf_directions
    // and the array is not examined further. Both registration defaults lead here: a count of 0
    // and an array of length 0.
    if (num_brf_dirs >= 1 && brf_directions.size() >= 1)
        request.brf_directions = one_dimensional_values(brf_directions, "brf_directions", "(3 * num_brf_dirs,)");
    request.num_brf_dirs = num_brf_dirs;
    request.max_depth = max_depth;
    request.terrain_instance_id = terrain_instance_id;
    // Made before the lock is released, since it starts from a Python object.
    const ProgressCallback callback = make_progress_callback(progress);
    OpticalForwardResult result;
    without_python_lock([&] { embree::run_optical_forward(result, scene, request, callback); });
    // Both warnings follow the run, so a kernel that throws produces neither.
    warn_when_sky_left_out(scene.sky(), prob_sun);
    warn_unshaded_surfaces(scene);
    // Takes the same band count, direction count and per_leaf flag as the request, so that the
    // dictionary matches what was simulated.
    return make_forward_result_dict(result, num_bands, num_brf_dirs, per_leaf);
}

py::dict simulate_flux_cpu(const embree::EmbreeSceneManager& scene, int32_t nx, int32_t ny, int64_t num_photons,
                           int32_t num_bands, float prob_sun, int32_t max_bounces, int32_t max_depth, int32_t rr_depth,
                           bool decompose, const py::object& progress) {
    FluxPhotonRequest request;
    request.nx = nx;
    request.ny = ny;
    request.num_photons = num_photons;
    request.num_bands = num_bands;
    request.prob_sun = prob_sun;
    request.max_bounces = max_bounces;
    request.max_depth = max_depth;
    request.rr_depth = rr_depth;
    request.decompose = decompose;
    // As in the forward run, the callback is prepared while the lock is held.
    const ProgressCallback callback = make_progress_callback(progress);
    FluxResult result;
    without_python_lock([&] { embree::run_optical_flux(result, scene, request, callback); });
    warn_when_sky_left_out(scene.sky(), prob_sun);
    warn_unshaded_surfaces(scene);
    // decompose is passed a second time because the request is not given to the conversion.
    return make_flux_result_dict(result, num_bands, decompose);
}

void bind_cpu_photon_functions(py::module_& m) {
    // layer_heights is required although nx and ny before it have defaults, so a caller who omits
    // those two must pass it by name.
    def_scene_function(m, "simulate_forward_cpu", SettingsCheck::in_mode, &simulate_forward_cpu, py::arg("scene"),
                       py::arg("nx") = 1, py::arg("ny") = 1, py::arg("layer_heights"),
                       py::arg("num_photons") = int64_t{10000000}, py::arg("num_bands") = 1,
                       py::arg("per_leaf") = false, py::arg("brf_directions") = py::array_t<float>(0),
                       py::arg("num_brf_dirs") = 0, py::arg("prob_sun") = 1.0f, py::arg("max_depth") = 16,
                       py::arg("terrain_instance_id") = -1, py::arg("progress") = py::none());
    // Unlike the forward function, the grid size, photon count and band count have no defaults
    // here.
    def_scene_function(m, "simulate_flux_cpu", SettingsCheck::in_mode, &simulate_flux_cpu, py::arg("scene"),
                       py::arg("nx"), py::arg("ny"), py::arg("num_photons"), py::arg("num_bands"),
                       py::arg("prob_sun") = 1.0f, py::arg("max_bounces") = 0, py::arg("max_depth") = 16,
                       py::arg("rr_depth") = 5, py::arg("decompose") = false, py::arg("progress") = py::none());
}

}  // namespace orvik::bindings
