#include "backends/cpu/bind_energy_balance.h"

#include "backends/cpu/embree_scene_manager.h"
#include "backends/cpu/energy_balance_transport.h"
#include "core/energy_balance_arguments.h"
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
    return ArrayShape(array->shape(), array->shape() + array->ndim());
}

// The kernel's view of an optional array: null when absent or empty.
const float* data_or_null(const std::optional<F32CArray>& array) {
    return (array && array->size() > 0) ? array->data() : nullptr;
}

py::array_t<float> copy_to_array(const std::vector<float>& values) {
    py::array_t<float> out(static_cast<py::ssize_t>(values.size()));
    std::copy(values.begin(), values.end(), out.mutable_data());
    return out;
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
    return py::make_tuple(copy_to_array(result.top), copy_to_array(two_sided ? result.bottom : std::vector<float>{}));
}

}  // namespace

void bind_cpu_energy_balance_functions(py::module_& m) {
    m.def("run_energy_balance_cpu", &run_energy_balance_cpu, py::arg("scene"), py::arg("n_samples") = 64,
          py::arg("max_depth") = 8, py::arg("band_type") = 0, py::arg("sun_irradiance") = py::none(),
          py::arg("sky_diffuse_radiance") = py::none(), py::arg("sky_lw_radiance") = 0.0f,
          py::arg("sun_dir_x") = 0.0f, py::arg("sun_dir_y") = 0.0f, py::arg("sun_dir_z") = 1.0f,
          py::arg("two_sided") = true, py::arg("sw_albedos") = py::none(), py::arg("sw_reflectance") = py::none(),
          py::arg("sw_back_reflectance") = py::none(), py::arg("sw_transmittance") = py::none());
}

}  // namespace orvik::bindings
