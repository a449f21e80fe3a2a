// Simulator.run_turbid_leaf_rrt, the last of the energy-balance methods.
#include <optional>

#include "backends/optix/bindings/bind_scene_manager.h"
#include "backends/optix/bindings/bind_simulator.h"
#include "backends/optix/bindings/simulator_turn.h"
#include "core/bindings/leaf_transfer_request.h"
#include "core/bindings/optical_backward.h"
#include "core/bindings/progress.h"
#include "core/energy_balance_arguments.h"
#include "core/requests/turbid_leaf_rrt.h"

namespace py = pybind11;

namespace orvik::optix {

namespace {

using bindings::F32CArray;
using bindings::I32CArray;

// Works in a fixed sequence: take the turn, pack the arrays into a request, check their shapes
// against the scene, launch without the interpreter lock, then turn error flags into an exception
// or the result into a payload. The order matters, because the scene's counts hold for the launch
// just as long as the turn is kept.
py::dict run_turbid_leaf_rrt_method(Simulator& simulator, SceneManager& scene, const F32CArray& positions,
                                    const F32CArray& normals, const I32CArray& medium_ids,
                                    const I32CArray& instance_ids, const I32CArray& active_medium_offsets,
                                    const I32CArray& active_medium_ids, const I32CArray& active_instance_ids,
                                    std::int32_t n_bands, std::int32_t rays_per_sample, std::int32_t max_depth,
                                    const F32CArray& sun_irradiance, const F32CArray& sky_diffuse_radiance,
                                    const py::object& sky_directional_table, const F32CArray& medium_reflectance,
                                    const F32CArray& medium_back_reflectance, const F32CArray& medium_transmittance,
                                    bool thermal_mode, const F32CArray& instance_lw_radiance,
                                    const F32CArray& instance_emissivity, float sun_dir_x, float sun_dir_y,
                                    float sun_dir_z) {
    // Held until the method returns, so the counts read below still describe the scene when the
    // launch runs.
    const SimulatorTurn turn(simulator, scene);
    // Filled by position. Several neighbours share one array type, so two of them swapped here
    // would still compile and reach the transport in each other's place.
    const bindings::LeafTransferArguments arguments{positions,
                                                    normals,
                                                    medium_ids,
                                                    instance_ids,
                                                    active_medium_offsets,
                                                    active_medium_ids,
                                                    active_instance_ids,
                                                    sun_irradiance,
                                                    sky_diffuse_radiance,
                                                    sky_directional_table,
                                                    medium_reflectance,
                                                    medium_back_reflectance,
                                                    medium_transmittance,
                                                    instance_lw_radiance,
                                                    instance_emissivity};
    const float sun_dir[3] = {sun_dir_x, sun_dir_y, sun_dir_z};
    // Declared in this scope so that an array the helper stores in it outlives the launch that
    // reads the request.
    std::optional<F32CArray> table;
    const TurbidLeafRrtRequest request =
        bindings::leaf_transfer_request(arguments, n_bands, rays_per_sample, max_depth, thermal_mode, sun_dir, table);
    // A copy, since the request is const. The arrays cannot tell how many media and instances the
    // scene has, so those two counts are filled in from the scene; the copy serves the check,
    // while the launch gets the request itself.
    TurbidLeafRrtArgumentShapes shapes = request.shapes;
    shapes.n_media = scene.num_optical_turbid_media();
    shapes.num_instances = scene.num_instances();
    check_turbid_leaf_rrt_shapes(shapes);

    // Declared after the turn and therefore released before it, so the scene is pinned entirely
    // within the time its gate is held.
    const SceneDescription::QueryPin pin(scene);
    TurbidLeafRrtResult r;
    // The lambda runs without the interpreter lock and must not touch Python objects; it writes
    // its output into r by reference. The lock is held again once the call returns, which the
    // lines below need to raise or to build a dict.
    const ExecutionRecord record =
        bindings::without_python_lock([&] { return simulator.run_turbid_leaf_rrt(scene, request, r); });
    // Tested before the payload is built; a single set bit is enough to take this path.
    if (r.native_error_flags != 0) bindings::raise_native_transport_error(r.native_error_flags, record);
    return bindings::make_payload_result(bindings::leaf_transfer_payload(r, n_bands, request.n), record);
}

}  // namespace

void bind_simulator_turbid_leaf_rrt_method(py::class_<Simulator>& cls) {
    // pybind11 converts defaults once, at registration, so calls that omit an optional array share
    // this zero-length one.
    const py::array_t<float> empty(0);
    // The names must follow the order of the method's parameters after the simulator, as pybind11
    // pairs them by position. The first nine have no default; leaving out the sun direction gives
    // (0, 0, 1).
    cls.def("run_turbid_leaf_rrt", &run_turbid_leaf_rrt_method, py::arg("scene"), py::arg("positions"),
            py::arg("normals"), py::arg("medium_ids"), py::arg("instance_ids"), py::arg("active_medium_offsets"),
            py::arg("active_medium_ids"), py::arg("active_instance_ids"), py::arg("n_bands"),
            py::arg("rays_per_sample") = 64, py::arg("max_depth") = 8, py::arg("sun_irradiance") = empty,
            py::arg("sky_diffuse_radiance") = empty, py::arg("sky_directional_table") = py::none(),
            py::arg("medium_reflectance") = empty, py::arg("medium_back_reflectance") = empty,
            py::arg("medium_transmittance") = empty, py::arg("thermal_mode") = false,
            py::arg("instance_lw_radiance") = empty, py::arg("instance_emissivity") = empty,
            py::arg("sun_dir_x") = 0.0f, py::arg("sun_dir_y") = 0.0f, py::arg("sun_dir_z") = 1.0f,
            "Estimate incident irradiance at virtual leaves inside optical turbid media. Returns total top/bottom "
            "irradiance, conditional direct top/bottom irradiance, and per-sample sunlit probability.");
}

}  // namespace orvik::optix
