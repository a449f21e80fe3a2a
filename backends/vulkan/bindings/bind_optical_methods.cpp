/*
 * Exposes the optical simulations of VulkanSceneManager to Python. The flux, forward and BRF
 * methods follow one path: read the Python arguments under the Python lock, let the scene fill a
 * C++ result with the lock released, then take the lock back for warnings and the result dict. The
 * backward method instead passes its scene call as a lambda to a shared driver. The binding
 * function at the end needs the class to be in the module already.
 */
#include "backends/vulkan/bindings/bind_optical_methods.h"

#include "backends/vulkan/bindings/bind_scene_manager.h"
#include "core/bindings/array_extents.h"
#include "core/bindings/checked_array.h"
#include "core/bindings/execution_dict.h"
#include "core/bindings/optical_backward.h"
#include "core/bindings/photon_result.h"
#include "core/bindings/progress.h"
#include "core/bindings/python_lock.h"
#include "core/bindings/scene_arguments.h"
#include "core/bindings/unshaded_surfaces.h"

#include <pybind11/numpy.h>

#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace py = pybind11;

namespace orvik::vulkan {

namespace {

py::dict simulate_backward(VulkanSceneManager& scene, int32_t spp, int32_t max_depth, const py::iterable& outputs,
                           int32_t max_output_order, const py::object& progress) {
    // The driver hands the lambda the result to fill, the progress callback and the output
    // selection, so only spp and max_depth are captured from this method's own arguments.
    py::dict image = bindings::simulate(
        progress, outputs, max_output_order,
        [&](OpticalBackwardResult& result, const ProgressCallback& callback, const OpticalOutputSelection& selection) {
            scene.simulate_backward(result, spp, max_depth, selection, callback);
        });
    // Placed after the run, so a run that throws leaves the method without this warning.
    bindings::warn_unshaded_surfaces(scene, bindings::RunLight::scene_mode);
    return image;
}

py::dict simulate_flux(VulkanSceneManager& scene, int32_t nx, int32_t ny, int64_t num_photons, int32_t num_bands,
                       float prob_sun, int32_t max_bounces, int32_t max_depth, int32_t rr_depth, bool decompose,
                       const py::object& progress) {
    FluxResult result;
    // Made before the lock is released, because it reads a Python object.
    const ProgressCallback callback = bindings::make_progress_callback(progress);
    // Nothing in this block may touch Python objects directly; the scene works on C++ values and
    // writes into the local result.
    bindings::without_python_lock([&] {
        scene.simulate_flux(result, nx, ny, num_photons, num_bands, prob_sun, max_bounces, max_depth, rr_depth,
                            decompose, callback);
    });
    bindings::warn_when_sky_left_out(scene.sky(), prob_sun);
    bindings::warn_unshaded_surfaces(scene);
    // num_bands and decompose are passed again so that the dict is laid out with the same settings
    // the run used.
    return bindings::make_flux_result_dict(result, num_bands, decompose);
}

using FloatArray = bindings::CheckedArray<float, py::array::forcecast>;

py::dict simulate_forward_radiation(VulkanSceneManager& scene, int32_t nx, int32_t ny, const FloatArray& layer_heights,
                                    int64_t num_photons, int32_t num_bands, bool per_leaf, float prob_sun,
                                    int32_t max_depth, int32_t rr_depth, int32_t terrain_instance_id, bool decompose,
                                    const py::object& progress) {
    // This method's own words for heights of another dimension; the shape after them.
    if (layer_heights.ndim() != 1) {
        // Reaches Python as a ValueError, which is how pybind11 translates std::invalid_argument.
        throw std::invalid_argument("layer_heights must be 1D: got shape " +
                                    shape_text(bindings::array_extents(layer_heights)));
    }
    // The heights go into a vector of their own, so the run without the lock does not read the
    // caller's array, which other Python threads could change meanwhile.
    const std::vector<float> heights = bindings::one_dimensional_values(layer_heights, "layer_heights", "(n,)");
    OpticalForwardResult result;
    const ProgressCallback callback = bindings::make_progress_callback(progress);
    bindings::without_python_lock([&] {
        scene.simulate_forward_radiation(result, nx, ny, heights, num_photons, num_bands, per_leaf, prob_sun, max_depth,
                                         rr_depth, terrain_instance_id, decompose, callback);
    });
    bindings::warn_when_sky_left_out(scene.sky(), prob_sun);
    bindings::warn_unshaded_surfaces(scene);
    return bindings::make_forward_result_dict(result, num_bands, 0, per_leaf);
}

py::dict simulate_brf(VulkanSceneManager& scene, const bindings::F32CArray& directions, int64_t num_photons,
                      int32_t max_depth, const py::object& progress) {
    // Both conditions are needed: shape (6,) passes as two directions, while shape (2, 3) is
    // refused although its size is also 6, and shape (7,) is refused because 7 % 3 is 1. An empty
    // one-dimensional array passes this check, since 0 % 3 is 0.
    if (directions.ndim() != 1 || directions.size() % 3 != 0) {
        throw py::value_error("directions must be a flat float3 array: got shape " +
                              shape_text(bindings::array_extents(directions)));
    }
    BrfResult result;
    const ProgressCallback callback = bindings::make_progress_callback(progress);
    // A view of the array's own memory, not a copy. It stays valid through the run because the
    // argument keeps the array alive until this method returns.
    const std::span<const float> rows(directions.data(), static_cast<size_t>(directions.size()));
    bindings::without_python_lock([&] { scene.simulate_brf(result, rows, num_photons, max_depth, callback); });
    // Checked before the warning and the dict, so nonzero flags are reported as an error ahead of
    // any output being built.
    if (result.native_error_flags != 0) {
        bindings::raise_native_transport_error(result.native_error_flags, result.execution);
    }
    bindings::warn_unshaded_surfaces(scene, bindings::RunLight::scene_mode);
    py::dict dict;
    // One row per direction and one column per band: 2 directions with 3 bands give shape (2, 3),
    // taken from 6 values.
    dict["brf"] = bindings::to_float32_array({result.directions, result.bands}, result.brf);
    dict["_execution"] = bindings::make_execution_dict(result.execution);
    return dict;
}

}  // namespace

// The scene class has to be registered before this call, since scene_class looks it up in the
// module. The shared turbid media methods are added first, then the four simulations of this file.
void bind_media_and_optical_methods(py::module_& m) {
    SceneClass cls = scene_class(m);
    bind_shared_scene_methods(cls, {"optical turbid media"});
    // Each mode checks the scene's settings after the refusals it orders first.
    constexpr auto kInMode = bindings::SettingsCheck::in_mode;
    // Default values are converted to Python objects once, at registration, and reused by later
    // calls. A tuple suits that for outputs because it cannot be modified.
    bindings::def_scene_method(cls, "simulate_backward", kInMode, &simulate_backward, py::arg("spp") = 16,
                               py::arg("max_depth") = 16, py::arg("outputs") = py::make_tuple("radiance"),
                               py::arg("max_output_order") = 0, py::arg("progress") = py::none());
    bindings::def_scene_method(cls, "simulate_flux", kInMode, &simulate_flux, py::arg("nx"), py::arg("ny"),
                               py::arg("num_photons"), py::arg("num_bands"), py::arg("prob_sun") = 1.0f,
                               py::arg("max_bounces") = 0, py::arg("max_depth") = 16, py::arg("rr_depth") = 5,
                               py::arg("decompose") = false, py::arg("progress") = py::none());
    bindings::def_scene_method(cls, "simulate_forward_radiation", kInMode, &simulate_forward_radiation, py::arg("nx"),
                               py::arg("ny"), py::arg("layer_heights"), py::arg("num_photons"), py::arg("num_bands"),
                               py::arg("per_leaf") = false, py::arg("prob_sun") = 1.0f, py::arg("max_depth") = 16,
                               py::arg("rr_depth") = 5, py::arg("terrain_instance_id") = -1,
                               py::arg("decompose") = false, py::arg("progress") = py::none());
    bindings::def_scene_method(cls, "simulate_brf", kInMode, &simulate_brf, py::arg("directions"),
                               py::arg("num_photons"), py::arg("max_depth") = 16, py::arg("progress") = py::none());
}

}  // namespace orvik::vulkan
