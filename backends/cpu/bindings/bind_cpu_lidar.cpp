/*
 * Runs one LiDAR simulation per Python call: the arrays and scalars are packed into a request, the
 * Embree kernel works on it without the interpreter lock, and the result becomes a dictionary.
 */
#include "backends/cpu/bindings/bind_cpu_lidar.h"

#include "backends/cpu/bindings/bind_embree_scene_manager.h"
#include "backends/cpu/transport/embree_modes.h"
#include "core/bindings/lidar_result_dict.h"
#include "core/bindings/python_lock.h"
#include "core/bindings/unshaded_surfaces.h"

#include <utility>

namespace py = pybind11;

namespace orvik::bindings {

py::dict simulate_lidar_cpu(const embree::EmbreeSceneManager& scene, const LidarFloatArray& pulse_origins,
                            const LidarFloatArray& pulse_directions, const LidarTimeArray& pulse_times,
                            std::int32_t num_pulses, float beam_half_angle_rad, std::int32_t beam_samples_per_dim,
                            float pulse_energy, float sensor_area, float range_resolution, float min_range,
                            float max_range, std::int32_t num_wavelengths, float pulse_fwhm_ns, float peak_threshold,
                            std::int32_t max_returns_per_pulse, bool direct_mode) {
    // Built while the interpreter lock is still held, because this step reads the numpy arguments.
    const LidarRequest request =
        make_lidar_request(pulse_origins, pulse_directions, pulse_times, num_pulses, beam_half_angle_rad,
                           beam_samples_per_dim, pulse_energy, sensor_area, range_resolution, min_range, max_range,
                           num_wavelengths, pulse_fwhm_ns, peak_threshold, max_returns_per_pulse, direct_mode);
    // The progress callback is empty, as this function takes no progress argument from Python.
    LidarResult result = without_python_lock([&] { return embree::run_lidar(scene, request, ProgressCallback{}); });
    // Comes after the run, with the lock held again; a kernel that throws skips it.
    warn_unshaded_surfaces(scene);
    // The result is given up here, so nothing may read it afterwards.
    return make_lidar_result_dict(std::move(result), num_pulses, num_wavelengths);
}

void bind_cpu_lidar_functions(py::module_& m) {
    // The names pair with the C++ parameters by position, so a parameter moved in the function
    // must move here too. The defaults exist only in this list.
    def_scene_function(
        m, "simulate_lidar_cpu", SettingsCheck::in_mode, &simulate_lidar_cpu, py::arg("scene"),
        py::arg("pulse_origins"), py::arg("pulse_directions"), py::arg("pulse_times"), py::arg("num_pulses"),
        py::arg("beam_half_angle_rad") = 0.0005f, py::arg("beam_samples_per_dim") = 10, py::arg("pulse_energy") = 1.0f,
        py::arg("sensor_area") = 0.1f, py::arg("range_resolution") = 0.15f, py::arg("min_range") = 0.0f,
        py::arg("max_range") = 100.0f, py::arg("num_wavelengths") = 1, py::arg("pulse_fwhm_ns") = 4.0f,
        py::arg("peak_threshold") = 1e-8f, py::arg("max_returns_per_pulse") = 5, py::arg("direct_mode") = false);
}

}  // namespace orvik::bindings
