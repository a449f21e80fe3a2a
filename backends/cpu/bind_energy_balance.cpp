/*
 * Offers two energy balance runs on the CPU to Python, one multiband and one for a single band
 * type. Both turn their optional arguments into float arrays, run an argument check that knows the
 * scene's primitive count, pass raw pointers to the kernel and hand the result vectors back as
 * NumPy arrays. The multiband run returns a payload together with its execution record and raises
 * a Python error when the kernel reports failure flags; the other returns a plain pair of top and
 * bottom arrays.
 */
#include "backends/cpu/bind_energy_balance.h"

#include "backends/cpu/embree_scene_manager.h"
#include "backends/cpu/energy_balance_transport.h"
#include "backends/cpu/radiation_field_process.h"
#include "core/energy_balance_arguments.h"
#include "core/optical_backward_binding.h"
#include "core/optical_backward_result.h"
#include "core/progress_binding.h"
#include "core/scene_arguments.h"

#include <pybind11/numpy.h>

#include <algorithm>
#include <optional>
#include <vector>

namespace py = pybind11;

namespace orvik::bindings {

namespace {

// An optional array argument: None stays absent; anything else becomes a
// C-contiguous float32 array, so the kernel can read it through one pointer.
std::optional<F32CArray> optional_f32(const py::object& value) {
    if (value.is_none()) {
        return std::nullopt;
    }
    return F32CArray(value);  // NumPy's conversion error passes unchanged
}

std::optional<ArrayShape> shape_of(const std::optional<F32CArray>& array) {
    if (!array) {
        return std::nullopt;
    }
    // The shape is copied out as a range of ndim extents, so a 3 by 100 array gives {3, 100}, and
    // a zero-length array still gives a shape, unlike None.
    return ArrayShape(array->shape(), array->shape() + array->ndim());
}

// The kernel's view of an optional array: null when absent or empty.
const float* data_or_null(const std::optional<F32CArray>& array) {
    // The kernel can't tell an absent array from an empty one; the argument check, which sees the
    // extents, still can. The pointer is borrowed and lasts only as long as the array.
    return (array && array->size() > 0) ? array->data() : nullptr;
}

py::array_t<float> copy_to_array(const std::vector<float>& values) {
    // Copying gives Python an array that owns its memory, since the vector dies with the kernel's
    // result.
    py::array_t<float> out(static_cast<py::ssize_t>(values.size()));
    std::copy(values.begin(), values.end(), out.mutable_data());
    return out;
}

// A band-major array of shape (bands, primitives), or an empty (0, 0) array
// when the run did not produce it.
py::array_t<float> band_primitive_array(const std::vector<float>& values, int64_t bands, int64_t primitives) {
    if (values.empty()) return to_float32_array({0, 0}, values);
    // With 3 bands and 100 primitives, band 2 of primitive 5 sits at index 2 * 100 + 5 = 205 of
    // the vector.
    return to_float32_array({bands, primitives}, values);
}

// Raises orvik._runtime.backends.interfaces.BackendFeatureUnavailableError
// with the run's execution record and failure flags.
[[noreturn]] void raise_transport_failure(const ExecutionRecord& record, uint32_t flags) {
    // The class is looked up at the time of raising, so this import runs only if a run fails.
    const py::object error_class =
        py::module_::import("orvik._runtime.backends.interfaces").attr("BackendFeatureUnavailableError");
    py::object error = make_backend_feature_error(error_class, backend_name(record.backend),
                                                  native_transport_error_message(flags));
    // The details go on the instance before it is raised, as this same object is what the Python
    // caller catches.
    error.attr("execution") = make_execution_dict(record);
    error.attr("native_error_flags") = py::int_(flags);
    PyErr_SetObject(error_class.ptr(), error.ptr());
    // error_already_set picks up the error just set through the C API and carries it through C++
    // until pybind11 hands it back to Python.
    throw py::error_already_set();
}

py::dict run_energy_balance_multiband_cpu(const embree::EmbreeSceneManager& scene, int32_t n_bands, int32_t n_samples,
                                          int32_t max_depth, const py::object& sun_irradiance,
                                          const py::object& sky_diffuse_radiance,
                                          const py::object& sky_directional_table, float sun_dir_x, float sun_dir_y,
                                          float sun_dir_z, bool two_sided, const py::object& sw_albedos,
                                          const py::object& sw_reflectance, const py::object& sw_back_reflectance,
                                          const py::object& sw_transmittance) {
    // These locals own the converted arrays and have to live until the kernel returns, because it
    // gets bare pointers into them.
    const auto sun = optional_f32(sun_irradiance);
    const auto sky = optional_f32(sky_diffuse_radiance);
    const auto table = optional_f32(sky_directional_table);
    const auto albedos = optional_f32(sw_albedos);
    const auto reflectance = optional_f32(sw_reflectance);
    const auto back_reflectance = optional_f32(sw_back_reflectance);
    const auto transmittance = optional_f32(sw_transmittance);
    const uint32_t n_primitives = scene.n_primitives();
    // Shapes are checked before the run, since the pointers passed next carry no length.
    check_multiband_energy_balance_arguments({n_bands, n_primitives, shape_of(sun), shape_of(sky), shape_of(table),
                                              shape_of(albedos), shape_of(reflectance), shape_of(back_reflectance),
                                              shape_of(transmittance)});
    const MultibandEnergyBalanceResult r = embree::run_radiation_field_process(
        scene, n_bands, n_samples, max_depth, data_or_null(sun), data_or_null(sky), data_or_null(table), sun_dir_x,
        sun_dir_y, sun_dir_z, two_sided, data_or_null(albedos), data_or_null(reflectance),
        data_or_null(back_reflectance), data_or_null(transmittance), 0);
    // Any flag turns the whole run into an exception, so no partial result reaches the caller.
    if (r.native_error_flags != 0) raise_transport_failure(r.execution, r.native_error_flags);
    const int64_t bands = n_bands;
    const int64_t prims = n_primitives;
    std::vector<uint8_t> mask = r.partition_valid;
    // Brings the mask to one entry per primitive: with 4 primitives, an empty mask becomes 0, 0,
    // 0, 0.
    mask.resize(n_primitives, 0);
    py::array_t<uint8_t> mask_array(static_cast<py::ssize_t>(mask.size()));
    std::copy(mask.begin(), mask.end(), mask_array.mutable_data());
    // Callers get these by position, so the order is part of the interface. Top, direct top and
    // sunlit fraction have no empty form and need full-size vectors; the other float arrays become
    // (0, 0) when the run left them out.
    const py::tuple payload = py::make_tuple(
        to_float32_array({bands, prims}, r.top), band_primitive_array(r.bottom, bands, prims),
        to_float32_array({bands, prims}, r.direct_top), band_primitive_array(r.direct_bottom, bands, prims),
        to_float32_array({prims}, r.sunlit_fraction), band_primitive_array(r.partitioned_top, bands, prims),
        band_primitive_array(r.partitioned_bottom, bands, prims),
        band_primitive_array(r.partitioned_direct_top, bands, prims),
        band_primitive_array(r.partitioned_direct_bottom, bands, prims), mask_array);
    return make_payload_result(payload, r.execution);
}

py::tuple run_energy_balance_cpu(const embree::EmbreeSceneManager& scene, int32_t n_samples, int32_t max_depth,
                                 int32_t band_type, const py::object& sun_irradiance,
                                 const py::object& sky_diffuse_radiance, float sky_lw_radiance, float sun_dir_x,
                                 float sun_dir_y, float sun_dir_z, bool two_sided, const py::object& sw_albedos,
                                 const py::object& sw_reflectance, const py::object& sw_back_reflectance,
                                 const py::object& sw_transmittance) {
    const auto sun = optional_f32(sun_irradiance);
    const auto sky = optional_f32(sky_diffuse_radiance);
    const auto albedos = optional_f32(sw_albedos);
    const auto reflectance = optional_f32(sw_reflectance);
    const auto back_reflectance = optional_f32(sw_back_reflectance);
    const auto transmittance = optional_f32(sw_transmittance);
    check_energy_balance_arguments({scene.n_primitives(), shape_of(albedos)});
    const MultibandEnergyBalanceResult result = embree::run_energy_balance(
        scene, n_samples, max_depth, band_type, data_or_null(sun), data_or_null(sky), sky_lw_radiance, sun_dir_x,
        sun_dir_y, sun_dir_z, two_sided, data_or_null(albedos), data_or_null(reflectance),
        data_or_null(back_reflectance), data_or_null(transmittance), 0);
    // Both arrays are flat copies. A one-sided run gives an empty second array whatever the kernel
    // left in bottom, so the pair keeps its length.
    return py::make_tuple(copy_to_array(result.top), copy_to_array(two_sided ? result.bottom : std::vector<float>{}));
}

}  // namespace

void bind_cpu_energy_balance_functions(py::module_& m) {
    // pybind11 matches these names and defaults to the function's parameters by position, so both
    // lists have to change together. When left out, the sun direction is (0, 0, 1) and the arrays
    // are None.
    m.def("run_energy_balance_multiband_cpu", &run_energy_balance_multiband_cpu, py::arg("scene"), py::arg("n_bands"),
          py::arg("n_samples") = 64, py::arg("max_depth") = 8, py::arg("sun_irradiance") = py::none(),
          py::arg("sky_diffuse_radiance") = py::none(), py::arg("sky_directional_table") = py::none(),
          py::arg("sun_dir_x") = 0.0f, py::arg("sun_dir_y") = 0.0f, py::arg("sun_dir_z") = 1.0f,
          py::arg("two_sided") = true, py::arg("sw_albedos") = py::none(), py::arg("sw_reflectance") = py::none(),
          py::arg("sw_back_reflectance") = py::none(), py::arg("sw_transmittance") = py::none());
    m.def("run_energy_balance_cpu", &run_energy_balance_cpu, py::arg("scene"), py::arg("n_samples") = 64,
          py::arg("max_depth") = 8, py::arg("band_type") = 0, py::arg("sun_irradiance") = py::none(),
          py::arg("sky_diffuse_radiance") = py::none(), py::arg("sky_lw_radiance") = 0.0f,
          py::arg("sun_dir_x") = 0.0f, py::arg("sun_dir_y") = 0.0f, py::arg("sun_dir_z") = 1.0f,
          py::arg("two_sided") = true, py::arg("sw_albedos") = py::none(), py::arg("sw_reflectance") = py::none(),
          py::arg("sw_back_reflectance") = py::none(), py::arg("sw_transmittance") = py::none());
}

}  // namespace orvik::bindings
