/*
 * Offers two optical runs on a scene, an image and a BRF for a list of directions, each returning
 * a Python dictionary. The image run leaves its array and output handling to simulate_into_arrays,
 * which calls back into the Embree kernel. The BRF run does the same steps itself: request, run
 * without the lock, error flags, warning, conversion.
 */
#include "backends/cpu/bindings/bind_cpu_optical.h"

#include "backends/cpu/bindings/bind_embree_scene_manager.h"
#include "backends/cpu/scene/embree_scene_manager.h"
#include "backends/cpu/transport/embree_modes.h"
#include "core/bindings/execution_dict.h"
#include "core/bindings/optical_backward.h"
#include "core/bindings/progress.h"
#include "core/bindings/python_lock.h"
#include "core/bindings/scene_arguments.h"
#include "core/bindings/unshaded_surfaces.h"

#include <pybind11/numpy.h>

#include <span>

namespace py = pybind11;

namespace orvik::bindings {

namespace {

using embree::EmbreeSceneManager;

// simulate_cpu's Russian-roulette depth; its thread count 0 means the
// default worker count (default_thread_count).
constexpr int32_t kSimulateRouletteDepth = 5;

py::dict simulate_cpu(EmbreeSceneManager& scene, int32_t spp, int32_t max_depth, const py::object& progress,
                      const py::iterable& outputs, int32_t max_output_order) {
    // The lambda is the backend's whole part in this call: the result, callback, selection and
    // allocator come from simulate_into_arrays and go on to the kernel.
    py::dict image = simulate_into_arrays(
        progress, outputs, max_output_order,
        [&](OpticalBackwardResult& result, const ProgressCallback& callback, const OpticalOutputSelection& selection,
            const OpticalImageAllocator& allocate) {
            // Filled by position, so the order of these values must follow the struct.
            const BackwardImageRequest request{spp, max_depth, kSimulateRouletteDepth, 0, selection};
            embree::run_optical_backward(result, scene, request, callback, allocate);
        });
    warn_unshaded_surfaces(scene, RunLight::scene_mode);
    return image;
}

py::dict simulate_brf_cpu(EmbreeSceneManager& scene, const F32CArray& directions, int64_t num_photons,
                          int32_t max_depth, const py::object& progress) {
    BrfResult result;
    // The span views the numpy data without copying and loses the shape, so the flag carries it: a
    // (4, 3) array and a flat one of 12 values give equal spans, with false and true.
    const BrfRequest request{std::span<const float>(directions.data(), static_cast<size_t>(directions.size())),
                             directions.ndim() == 1, num_photons, max_depth};
    const ProgressCallback callback = make_progress_callback(progress);
    without_python_lock([&] { embree::run_optical_brf(result, scene, request, callback); });
    // Checked once the lock is held again, and before any array is made from the result.
    if (result.native_error_flags != 0) raise_native_transport_error(result.native_error_flags, result.execution);
    warn_unshaded_surfaces(scene, RunLight::scene_mode);
    py::dict dict;
    // One row per direction and one column per band: 4 directions and 3 bands give shape (4, 3).
    dict["brf"] = to_float32_array({result.directions, result.bands}, result.brf);
    dict["_execution"] = make_execution_dict(result.execution);
    return dict;
}

}  // namespace

void bind_cpu_optical_functions(py::module_& m) {
    def_scene_function(m, "simulate_cpu", SettingsCheck::in_mode, &simulate_cpu, py::arg("scene"), py::arg("spp") = 16,
                       py::arg("max_depth") = 16, py::arg("progress") = py::none(),
                       py::arg("outputs") = py::make_tuple("radiance"), py::arg("max_output_order") = 0);
    def_scene_function(m, "simulate_brf_cpu", SettingsCheck::in_mode, &simulate_brf_cpu, py::arg("scene"),
                       py::arg("directions"), py::arg("num_photons"), py::arg("max_depth") = 16,
                       py::arg("progress") = py::none());
}

}  // namespace orvik::bindings
