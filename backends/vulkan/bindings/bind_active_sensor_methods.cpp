/*
 * Adds the microwave wavefront run and the LiDAR survey to a scene class that is already
 * registered on the module. Both bindings check the ray or pulse shapes under the interpreter
 * lock, release it while they copy the arrays and run the scene, and hold it again to issue
 * warnings and build the Python result. The copies share one chunked helper, so a long copy can be
 * interrupted before the run begins.
 */
#include "backends/vulkan/bindings/bind_active_sensor_methods.h"

#include <pybind11/numpy.h>
#include <pybind11/warnings.h>

#include <cstring>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "backends/vulkan/bindings/bind_scene_manager.h"
#include "core/bindings/lidar_result_dict.h"
#include "core/bindings/python_lock.h"
#include "core/bindings/scene_arguments.h"
#include "core/bindings/unshaded_surfaces.h"
#include "core/lidar_result.h"
#include "core/microwave_request.h"
#include "core/runtime/interrupt_poll.h"

namespace py = pybind11;

namespace orvik::vulkan {

namespace {

using U32CArray = bindings::CheckedArray<uint32_t, py::array::c_style | py::array::forcecast>;

// The array's values as a host vector, copied in chunks with a look for
// Ctrl-C between them: a survey's rays are hundreds of megabytes, a second
// to copy into fresh pages before the run's first pass.
template <class Array>
auto host_values(const Array& array) {
    using T = typename Array::value_type;
    // Reserved rather than sized: a sized vector would first write zeros to all its pages in one
    // long step, with no look for Ctrl-C.
    std::vector<T> values;
    values.reserve(static_cast<std::size_t>(array.size()));
    const T* data = array.data();
    // The chunk length counts elements, not bytes. Dividing by sizeof(T) keeps the bytes per chunk
    // about equal, so a double array moves half as many elements per chunk as a float array.
    run_in_chunks(static_cast<std::int64_t>(array.size()), kChunkBytes / static_cast<std::int64_t>(sizeof(T)),
                  [&](std::int64_t first, std::int64_t count) {
                      // Appends, so the chunks must arrive in ascending order: first selects the
                      // source only, not the destination. The reserved capacity covers the whole
                      // array, so no chunk makes the vector reallocate.
                      values.insert(values.end(), data + first, data + first + count);
                  });
    return values;
}

// The wavefront request with the arrays as host vectors.
MicrowaveWavefrontRequest microwave_request(
    bool active_mode, int32_t max_depth, float air_temperature, float atmosphere_tau, int32_t soil_count,
    int32_t vegetation_count, int32_t trunk_count, int32_t response_table_size, const bindings::F32CArray& origins,
    const bindings::F32CArray& directions, const bindings::I32CArray& material_map,
    const bindings::F32CArray& passive_soil_table, const bindings::F32CArray& active_soil_table,
    const bindings::F32CArray& smooth_soil_table, const bindings::F32CArray& vegetation_parameters,
    const bindings::F32CArray& trunk_parameters, const bindings::F32CArray& trunk_response_table,
    const bindings::F32CArray& trunk_dihedral_scattering, const bindings::F32CArray& dihedral_ground_table,
    const U32CArray& lut_info, const bindings::F32CArray& mueller_lut, const bindings::F32CArray& cosine_cdf,
    const bindings::F32CArray& azimuth_cdf) {
    // The fields are set by name because many neighbouring parameters share one type, and a
    // swapped pair would still compile.
    MicrowaveWavefrontRequest request;
    request.active_mode = active_mode;
    request.max_depth = max_depth;
    request.air_temperature = air_temperature;
    request.atmosphere_tau = atmosphere_tau;
    request.soil_count = soil_count;
    request.vegetation_count = vegetation_count;
    request.trunk_count = trunk_count;
    request.response_table_size = response_table_size;
    // If one of these copies throws, the local request is destroyed and the vectors filled so far
    // are freed; the scene has not been called yet.
    request.origins = host_values(origins);
    request.directions = host_values(directions);
    request.material_map = host_values(material_map);
    request.passive_soil_table = host_values(passive_soil_table);
    request.active_soil_table = host_values(active_soil_table);
    request.smooth_soil_table = host_values(smooth_soil_table);
    request.vegetation_parameters = host_values(vegetation_parameters);
    request.trunk_parameters = host_values(trunk_parameters);
    request.trunk_response_table = host_values(trunk_response_table);
    request.trunk_dihedral_scattering = host_values(trunk_dihedral_scattering);
    request.dihedral_ground_table = host_values(dihedral_ground_table);
    request.lut_info = host_values(lut_info);
    request.mueller_lut = host_values(mueller_lut);
    request.cosine_cdf = host_values(cosine_cdf);
    request.azimuth_cdf = host_values(azimuth_cdf);
    return request;
}

// The binding body: the rays' shape, the arrays as host vectors, the
// results as a (N, 4) array.
py::array_t<float> run_microwave_wavefront(
    VulkanSceneManager& scene, bool active_mode, int32_t max_depth, float air_temperature, float atmosphere_tau,
    int32_t soil_count, int32_t vegetation_count, int32_t trunk_count, int32_t response_table_size,
    const bindings::F32CArray& origins, const bindings::F32CArray& directions, const bindings::I32CArray& material_map,
    const bindings::F32CArray& passive_soil_table, const bindings::F32CArray& active_soil_table,
    const bindings::F32CArray& smooth_soil_table, const bindings::F32CArray& vegetation_parameters,
    const bindings::F32CArray& trunk_parameters, const bindings::F32CArray& trunk_response_table,
    const bindings::F32CArray& trunk_dihedral_scattering, const bindings::F32CArray& dihedral_ground_table,
    const U32CArray& lut_info, const bindings::F32CArray& mueller_lut, const bindings::F32CArray& cosine_cdf,
    const bindings::F32CArray& azimuth_cdf) {
    // The ndim tests come before shape(1), which a flat array does not have. Two (1000, 4) arrays
    // pass; (1000, 3), or 1000 origins with 999 directions, do not. The agreed row count later
    // sizes the result.
    if (origins.ndim() != 2 || directions.ndim() != 2 || origins.shape(1) != 4 || directions.shape(1) != 4 ||
        origins.shape(0) != directions.shape(0)) {
        throw std::invalid_argument("origins and directions must have shape (N, 4)");
    }
    // The copies look for Ctrl-C between their chunks: they run with the run,
    // without the interpreter lock (the arrays stay alive in this frame).
    const std::vector<float> values = bindings::without_python_lock([&] {
        // Nothing in this lambda may create or change Python objects. Reading data() and size() of
        // arrays that are already converted needs no lock, whereas the result array and the
        // warnings do, so they come afterwards. The request is a temporary, built completely
        // before the scene is called.
        return scene.run_microwave_wavefront(microwave_request(
            active_mode, max_depth, air_temperature, atmosphere_tau, soil_count, vegetation_count, trunk_count,
            response_table_size, origins, directions, material_map, passive_soil_table, active_soil_table,
            smooth_soil_table, vegetation_parameters, trunk_parameters, trunk_response_table, trunk_dihedral_scattering,
            dihedral_ground_table, lut_info, mueller_lut, cosine_cdf, azimuth_cdf));
    });
    const auto rays = static_cast<py::ssize_t>(origins.shape(0));
    py::array_t<float> out(std::vector<py::ssize_t>{rays, 4});
    // The copy relies on four values per ray: 1000 rays mean 4000 floats, or 16000 bytes. An empty
    // vector may have a null data(), which memcpy does not accept even for zero bytes, hence the
    // test.
    if (!values.empty()) std::memcpy(out.mutable_data(), values.data(), values.size() * sizeof(float));
    // A run has checked the sizes: 8 parameters and 8 LUT words per class
    // (an empty batch checks nothing and warns of nothing).
    if (!values.empty()) {
        for (int32_t v = 0; v < vegetation_count; ++v) {
            // Reads word 3 of the class's eight LUT words and, below, value 1 of its eight
            // parameters. For v = 2 these are lut_info[19] and vegetation_parameters[17].
            const bool table = lut_info.data()[8 * v + 3] > 0;
            const std::string message = unused_vegetation_albedo_warning(
                static_cast<std::size_t>(v), vegetation_parameters.data()[8 * v + 1], table);
            // An empty message means there is nothing to say about this class. If Python's filters
            // turn warnings into errors, warn throws here and the finished result is not returned.
            if (!message.empty()) py::warnings::warn(message.c_str(), PyExc_UserWarning, 1);
        }
    }
    return out;
}

using F64CArray = bindings::CheckedArray<double, py::array::c_style | py::array::forcecast>;

// An array that is not flat matches no count.
template <class Array>
size_t flat_size(const Array& array) {
    // The cast gives the largest size_t. A (4, 3) array reports that instead of its 12 values, so
    // it cannot pass for a flat array of 12.
    return array.ndim() == 1 ? static_cast<size_t>(array.size()) : static_cast<size_t>(-1);
}

// The binding body: the pulse arrays' shapes before the scene is touched,
// then the survey and its result dict.
py::dict simulate_lidar_binding(VulkanSceneManager& scene, const bindings::F32CArray& pulse_origins,
                                const bindings::F32CArray& pulse_directions, const F64CArray& pulse_times,
                                int32_t num_pulses, float beam_half_angle_rad, int32_t beam_samples_per_dim,
                                float pulse_energy, float sensor_area, float range_resolution, float min_range,
                                float max_range, int32_t num_wavelengths, float pulse_fwhm_ns, float peak_threshold,
                                int32_t max_returns_per_pulse, bool direct_mode) {
    // Only sizes are looked at here, so a wrong shape is refused before the survey's arrays are
    // copied.
    check_lidar_pulse_arrays(flat_size(pulse_origins), flat_size(pulse_directions), flat_size(pulse_times), num_pulses);
    // Lives outside the lambda because the run fills it without the interpreter lock and the dict
    // is built from it once the lock is back.
    LidarResult result;
    bindings::without_python_lock([&] {
        // C++ evaluates the arguments before the call, so the three array copies are complete when
        // the survey starts. Their order among themselves is not fixed, and nothing here depends
        // on it.
        scene.simulate_lidar(result, host_values(pulse_origins), host_values(pulse_directions),
                             host_values(pulse_times), num_pulses, beam_half_angle_rad, beam_samples_per_dim,
                             pulse_energy, sensor_area, range_resolution, min_range, max_range, num_wavelengths,
                             pulse_fwhm_ns, peak_threshold, max_returns_per_pulse, direct_mode);
    });
    // Reached only if the survey did not throw, so a failed run gives its error and not this
    // warning.
    bindings::warn_unshaded_surfaces(scene);
    // result is moved from here and must not be read afterwards.
    return bindings::make_lidar_result_dict(std::move(result), num_pulses, num_wavelengths);
}

}  // namespace

void bind_active_sensor_methods(py::module_& m) {
    // Fetches the class by its attribute, since constructing py::class_ anew would register the
    // same C++ type twice, which pybind11 refuses. The attribute lookup raises if the class is not
    // on the module yet. The borrow itself checks no type.
    auto cls = py::reinterpret_borrow<py::class_<VulkanSceneManager>>(m.attr("VulkanSceneManager"));
    // The names pair with the parameters by position. Many neighbours are float arrays, so two
    // swapped names would compile and feed each table into the other's place. None has a default:
    // Python must pass them all.
    bindings::def_scene_method(
        cls, "run_microwave_wavefront", bindings::SettingsCheck::in_mode, &run_microwave_wavefront,
        py::arg("active_mode"), py::arg("max_depth"), py::arg("air_temperature"), py::arg("atmosphere_tau"),
        py::arg("soil_count"), py::arg("vegetation_count"), py::arg("trunk_count"), py::arg("response_table_size"),
        py::arg("origins"), py::arg("directions"), py::arg("material_map"), py::arg("passive_soil_table"),
        py::arg("active_soil_table"), py::arg("smooth_soil_table"), py::arg("vegetation_parameters"),
        py::arg("trunk_parameters"), py::arg("trunk_response_table"), py::arg("trunk_dihedral_scattering"),
        py::arg("dihedral_ground_table"), py::arg("lut_info"), py::arg("mueller_lut"), py::arg("cosine_cdf"),
        py::arg("azimuth_cdf"));
    // Only the three pulse arrays and num_pulses are required. The defaults here are the ones
    // Python callers get, as the binding function itself declares none.
    bindings::def_scene_method(
        cls, "simulate_lidar", bindings::SettingsCheck::in_mode, &simulate_lidar_binding, py::arg("pulse_origins"),
        py::arg("pulse_directions"), py::arg("pulse_times"), py::arg("num_pulses"),
        py::arg("beam_half_angle_rad") = 0.0005f, py::arg("beam_samples_per_dim") = 10, py::arg("pulse_energy") = 1.0f,
        py::arg("sensor_area") = 0.1f, py::arg("range_resolution") = 0.15f, py::arg("min_range") = 0.0f,
        py::arg("max_range") = 100.0f, py::arg("num_wavelengths") = 1, py::arg("pulse_fwhm_ns") = 4.0f,
        py::arg("peak_threshold") = 1e-8f, py::arg("max_returns_per_pulse") = 5, py::arg("direct_mode") = false);
}

}  // namespace orvik::vulkan
