/*
 * Exposes two energy-balance runs of the Vulkan scene manager to Python. The bindings copy NumPy
 * arguments into host vectors, call the scene and pack the returned vectors into new float32
 * arrays: a plain pair for the single-band run, and a payload dict with the execution record for
 * the multiband run. Optional tables reach the scene as empty vectors when Python passes None, so
 * the native signatures need no optional type.
 */
#include "backends/vulkan/bind_energy_balance.h"

#include <pybind11/numpy.h>

#include <stdexcept>
#include <utility>

#include "core/bindings/optical_backward.h"
#include "core/bindings/progress.h"
#include "core/bindings/scene_arguments.h"

namespace py = pybind11;

namespace orvik::vulkan {

namespace {

using bindings::F32CArray;

// Drops the shape and keeps the values in row-major order: element (1, 2) of a (3, 5) array lands
// at index 7 of 15. Reading data() as one run of size() values needs a contiguous array.
std::vector<float> values_of(const F32CArray& array) {
    return std::vector<float>(array.data(), array.data() + array.size());
}

py::tuple run_energy_balance_gpu_binding(VulkanSceneManager& scene, int32_t band_type, int32_t n_samples,
                                         float sun_irradiance, float sky_diffuse_radiance, float sky_lw_radiance,
                                         float sun_dir_x, float sun_dir_y, float sun_dir_z, bool two_sided,
                                         const F32CArray& sw_albedos) {
    const EnergyBalanceTransportResult r =
        scene.run_energy_balance_gpu(band_type, n_samples, sun_irradiance, sky_diffuse_radiance, sky_lw_radiance,
                                     sun_dir_x, sun_dir_y, sun_dir_z, two_sided, values_of(sw_albedos));
    // Each array takes its length from its own vector, so the shapes follow what the run returned.
    return py::make_tuple(bindings::to_float32_array({static_cast<int64_t>(r.top.size())}, r.top),
                          bindings::to_float32_array({static_cast<int64_t>(r.bottom.size())}, r.bottom));
}

py::dict run_energy_balance_multiband_gpu_binding(
    VulkanSceneManager& scene, int32_t n_bands, int32_t n_samples, const F32CArray& sun_irradiance,
    const F32CArray& sky_diffuse_radiance, float sun_dir_x, float sun_dir_y, float sun_dir_z, bool two_sided,
    const F32CArray& sw_albedos, const py::object& sky_directional_table, int32_t max_depth,
    const py::object& sw_reflectance, const py::object& sw_back_reflectance, const py::object& sw_transmittance) {
    std::vector<float> table;
    // An empty table stands for None. A given table is checked before it is flattened, because
    // shapes (2, 16, 32) and (32, 16, 2) would both become 1024 values. The ndim test comes first,
    // since pybind11 raises its own index error for an axis the array lacks.
    if (!sky_directional_table.is_none()) {
        const F32CArray array(sky_directional_table);
        if (array.ndim() != 3 || array.shape(0) != n_bands || array.shape(1) != 16 || array.shape(2) != 32) {
            throw std::runtime_error("sky_directional_table must have shape [n_bands, 16, 32]");
        }
        table = values_of(array);
    }
    // max_depth is the eleventh Python argument but the third native one, so the two lists must
    // not be matched by position.
    const MultibandEnergyBalanceResult r = scene.run_energy_balance_multiband_gpu(
        n_bands, n_samples, max_depth, values_of(sun_irradiance), values_of(sky_diffuse_radiance), table, sun_dir_x,
        sun_dir_y, sun_dir_z, two_sided, values_of(sw_albedos), optional_float_array(sw_reflectance),
        optional_float_array(sw_back_reflectance), optional_float_array(sw_transmittance));
    const int64_t bands = n_bands;
    // sunlit_fraction has no band axis, so its length is the primitive count that the band arrays
    // need as their second size.
    const int64_t prims = static_cast<int64_t>(r.sunlit_fraction.size());
    const auto band_array = [&](const std::vector<float>& values) {
        return bindings::band_primitive_array(values, bands, prims);
    };
    // The flags become floats so that this entry is a float32 array like the others.
    const std::vector<float> valid(r.partition_valid.begin(), r.partition_valid.end());
    // The payload is a plain tuple: its entries are known by position, and inserting one shifts
    // those after it.
    const py::tuple payload = py::make_tuple(
        band_array(r.top), band_array(r.bottom), band_array(r.direct_top), band_array(r.direct_bottom),
        bindings::to_float32_array({prims}, r.sunlit_fraction), band_array(r.partitioned_top),
        band_array(r.partitioned_bottom), band_array(r.partitioned_direct_top), band_array(r.partitioned_direct_bottom),
        bindings::to_float32_array({static_cast<int64_t>(valid.size())}, valid));
    return bindings::make_payload_result(payload, r.execution);
}

}  // namespace

// Has external linkage, unlike the helpers above, so other binding files can call it. None and an
// empty array both give an empty vector and cannot be told apart afterwards.
std::vector<float> optional_float_array(const py::object& value) {
    if (value.is_none()) return {};
    return values_of(F32CArray(value));
}

void bind_energy_balance_methods(SceneClass& cls) {
    // The names pair with the binding's parameters by position, after the scene. The empty
    // sw_albedos default makes leaving it out the same as passing an array of length zero.
    bindings::def_scene_method(cls, "run_energy_balance_gpu", &run_energy_balance_gpu_binding, py::arg("band_type"),
                               py::arg("n_samples"), py::arg("sun_irradiance"), py::arg("sky_diffuse_radiance"),
                               py::arg("sky_lw_radiance"), py::arg("sun_dir_x"), py::arg("sun_dir_y"),
                               py::arg("sun_dir_z"), py::arg("two_sided"),
                               py::arg("sw_albedos") = py::array_t<float>(0));
    bindings::def_scene_method(
        cls, "run_energy_balance_multiband_gpu", &run_energy_balance_multiband_gpu_binding, py::arg("n_bands"),
        py::arg("n_samples"), py::arg("sun_irradiance"), py::arg("sky_diffuse_radiance"), py::arg("sun_dir_x"),
        py::arg("sun_dir_y"), py::arg("sun_dir_z"), py::arg("two_sided"), py::arg("sw_albedos") = py::array_t<float>(0),
        py::arg("sky_directional_table") = py::none(), py::arg("max_depth") = 8, py::arg("sw_reflectance") = py::none(),
        py::arg("sw_back_reflectance") = py::none(), py::arg("sw_transmittance") = py::none());
}

}  // namespace orvik::vulkan
