/*
 * Adds the single-band, multiband and Turbid leaf transport runs, and two ray-query counter
 * methods, to the Vulkan scene class. The run bindings check shapes, copy the arrays into host
 * vectors, run the scene without the interpreter lock and build new float32 arrays once it is
 * back. The two runs that return a payload first turn native error flags into an exception.
 * Omitted optics travel as empty vectors, and the energy-balance bindings use that emptiness again
 * after the run to decide whether to warn about the scene's surfaces.
 */
#include "backends/vulkan/bindings/bind_energy_balance.h"

#include <pybind11/numpy.h>

#include <stdexcept>
#include <type_traits>
#include <utility>

#include "core/bindings/optical_backward.h"
#include "core/bindings/progress.h"
#include "core/bindings/python_lock.h"
#include "core/runtime/call_gate.h"
#include "core/bindings/scene_arguments.h"
#include "core/bindings/unshaded_surfaces.h"
#include "core/energy_balance_arguments.h"
#include "backends/vulkan/transport/turbid_leaf_rrt.h"

namespace py = pybind11;

namespace orvik::vulkan {

namespace {

using bindings::F32CArray;
using bindings::I32CArray;

// Takes the element type from data() with const removed, because std::vector cannot hold const
// elements. One body thus serves float and int32 arrays. The shape is lost here, so shape checks
// must read the array itself.
template <class Array>
auto values_of(const Array& array) {
    using T = std::remove_cv_t<std::remove_pointer_t<decltype(array.data())>>;
    return std::vector<T>(array.data(), array.data() + array.size());
}

// Gives the checks plain lengths without a NumPy type: a (6, 40) array becomes {6, 40}, and the
// default sw_albedos becomes {0}.
ArrayShape shape_of(const F32CArray& array) { return ArrayShape(array.shape(), array.shape() + array.ndim()); }

py::tuple run_energy_balance_gpu_binding(VulkanSceneManager& scene, int32_t band_type, int32_t n_samples,
                                         float sun_irradiance, float sky_diffuse_radiance, float sky_lw_radiance,
                                         float sun_dir_x, float sun_dir_y, float sun_dir_z, bool two_sided,
                                         const F32CArray& sw_albedos) {
    // The dimensions as the other modules check them; the lengths the run refuses.
    check_energy_balance_dimensions(shape_of(sw_albedos));
    // Copied while the lock is held. The run then reads only this vector, so a Python thread that
    // writes to the array in the meantime does not change the run's input.
    const std::vector<float> albedos = values_of(sw_albedos);
    const EnergyBalanceTransportResult r = bindings::without_python_lock([&] {
        return scene.run_energy_balance_gpu(band_type, n_samples, sun_irradiance, sky_diffuse_radiance, sky_lw_radiance,
                                            sun_dir_x, sun_dir_y, sun_dir_z, two_sided, albedos);
    });
    // The long wave reads emission; albedos the caller gives outrank the scene's surfaces.
    if (band_type != 1 && albedos.empty()) bindings::warn_unshaded_surfaces(scene);
    // The lengths come from the result vectors, so the binding needs no primitive count of its
    // own.
    return py::make_tuple(bindings::to_float32_array({static_cast<int64_t>(r.top.size())}, r.top),
                          bindings::to_float32_array({static_cast<int64_t>(r.bottom.size())}, r.bottom));
}

// The optional [n_bands, 16, 32] directional sky table; empty for None.
std::vector<float> directional_sky_table(const py::object& table, int32_t n_bands) {
    if (table.is_none()) return {};
    const F32CArray array = bindings::checked_array_argument<float>(table, "sky_directional_table");
    // The axis order matters as well as the count: for 3 bands, (3, 16, 32) passes and (3, 32, 16)
    // is refused, although both hold 1536 values. The ndim test must stay first, as the shape
    // calls need three axes.
    if (array.ndim() != 3 || array.shape(0) != n_bands || array.shape(1) != 16 || array.shape(2) != 32) {
        throw std::runtime_error("sky_directional_table must have shape [n_bands, 16, 32]");
    }
    return values_of(array);
}

py::dict run_energy_balance_multiband_gpu_binding(
    VulkanSceneManager& scene, int32_t n_bands, int32_t n_samples, const F32CArray& sun_irradiance,
    const F32CArray& sky_diffuse_radiance, float sun_dir_x, float sun_dir_y, float sun_dir_z, bool two_sided,
    const F32CArray& sw_albedos, const py::object& sky_directional_table, int32_t max_depth,
    const py::object& sw_reflectance, const py::object& sw_back_reflectance, const py::object& sw_transmittance) {
    // Kept as optionals for the shape check. Later values_or_none turns None into an empty vector,
    // which is also what an empty array gives, so past that point the two cases are the same.
    const std::optional<F32CArray> reflectance = bindings::optional_f32(sw_reflectance, "sw_reflectance");
    const std::optional<F32CArray> back_reflectance =
        bindings::optional_f32(sw_back_reflectance, "sw_back_reflectance");
    const std::optional<F32CArray> transmittance = bindings::optional_f32(sw_transmittance, "sw_transmittance");
    // The dimensions as the other modules check them; the lengths the run refuses.
    MultibandEnergyBalanceArgumentShapes shapes;
    // The shapes are gathered so that one call can judge them together.
    shapes.sun_irradiance = shape_of(sun_irradiance);
    shapes.sky_diffuse_radiance = shape_of(sky_diffuse_radiance);
    shapes.sw_albedos = shape_of(sw_albedos);
    shapes.sw_reflectance = bindings::optional_shape(reflectance);
    shapes.sw_back_reflectance = bindings::optional_shape(back_reflectance);
    shapes.sw_transmittance = bindings::optional_shape(transmittance);
    // Comes before any values are copied and before the sky table is looked at, so when both are
    // wrong the error from this check is the one Python sees.
    check_multiband_energy_balance_dimensions(shapes);
    const auto values_or_none = [](const std::optional<F32CArray>& array) {
        return array ? values_of(*array) : std::vector<float>{};
    };
    // From here on the inputs are owned vectors, and the lambda below touches no Python object.
    const std::vector<float> table = directional_sky_table(sky_directional_table, n_bands);
    const std::vector<float> sun = values_of(sun_irradiance);
    const std::vector<float> sky = values_of(sky_diffuse_radiance);
    const std::vector<float> albedos = values_of(sw_albedos);
    const std::vector<float> reflectances = values_or_none(reflectance);
    const std::vector<float> back_reflectances = values_or_none(back_reflectance);
    const std::vector<float> transmittances = values_or_none(transmittance);
    const MultibandEnergyBalanceResult r = bindings::without_python_lock([&] {
        // max_depth is the third native argument but the eleventh in Python. The long row of float
        // vectors after it is matched by position alone, so a swapped pair would compile.
        return scene.run_energy_balance_multiband_gpu(n_bands, n_samples, max_depth, sun, sky, table, sun_dir_x,
                                                      sun_dir_y, sun_dir_z, two_sided, albedos, reflectances,
                                                      back_reflectances, transmittances);
    });
    // Stands before the warning and the payload, so flagged results are not handed out as arrays.
    // The execution record goes along with the flags.
    if (r.native_error_flags != 0) bindings::raise_native_transport_error(r.native_error_flags, r.execution);
    // Optics the caller gives outrank the scene's surfaces.
    if (albedos.empty() && (reflectances.empty() || back_reflectances.empty() || transmittances.empty())) {
        // Reached without albedos when at least one of the three optics arrays is empty.
        // Reflectance and transmittance without back reflectance still warn; all three together,
        // or albedos alone, do not.
        bindings::warn_unshaded_surfaces(scene);
    }
    const int64_t bands = n_bands;
    // sunlit_fraction has one value per primitive and no band axis, so its length serves as the
    // primitive count for the band arrays.
    const int64_t prims = static_cast<int64_t>(r.sunlit_fraction.size());
    const auto band_array = [&](const std::vector<float>& values) {
        return bindings::band_primitive_array(values, bands, prims);
    };
    // Converts the flags to float for a float32 entry. Its array below takes the vector's own
    // length, not prims.
    const std::vector<float> valid(r.partition_valid.begin(), r.partition_valid.end());
    // Readers know these entries by position, so a new one in the middle would shift those after
    // it.
    const py::tuple payload = py::make_tuple(
        band_array(r.top), band_array(r.bottom), band_array(r.direct_top), band_array(r.direct_bottom),
        bindings::to_float32_array({prims}, r.sunlit_fraction), band_array(r.partitioned_top),
        band_array(r.partitioned_bottom), band_array(r.partitioned_direct_top), band_array(r.partitioned_direct_bottom),
        bindings::to_float32_array({static_cast<int64_t>(valid.size())}, valid));
    return bindings::make_payload_result(payload, r.execution);
}

// A column of shape (n, 1) fails although it holds n values. The ndim test also protects shape(0),
// which a zero-dimensional array does not have.
bool is_1d(const py::array& array, py::ssize_t n) { return array.ndim() == 1 && array.shape(0) == n; }

py::dict run_turbid_leaf_rrt_gpu_binding(
    VulkanSceneManager& scene, const F32CArray& positions, const F32CArray& normals, const I32CArray& medium_ids,
    const I32CArray& instance_ids, const I32CArray& active_medium_offsets, const I32CArray& active_medium_ids,
    const I32CArray& active_instance_ids, int32_t n_bands, int32_t rays_per_sample, int32_t max_depth,
    const F32CArray& sun_irradiance, const F32CArray& sky_diffuse_radiance, const py::object& sky_directional_table,
    const F32CArray& medium_reflectance, const F32CArray& medium_back_reflectance,
    const F32CArray& medium_transmittance, bool thermal_mode, const F32CArray& instance_lw_radiance,
    const F32CArray& instance_emissivity, float sun_dir_x, float sun_dir_y, float sun_dir_z) {
    if (positions.ndim() != 2 || positions.shape(1) != 3) {
        throw std::runtime_error("positions must have shape [n_leaf_samples, 3]");
    }
    // positions sets the sample count. The arrays with one entry per sample are checked against
    // it, and the result shapes use it again after the run.
    const py::ssize_t n = positions.shape(0);
    if (normals.ndim() != 2 || normals.shape(1) != 3 || normals.shape(0) != n) {
        throw std::runtime_error("normals must have the same [n_leaf_samples, 3] shape");
    }
    if (!is_1d(medium_ids, n)) throw std::runtime_error("medium_ids must have shape [n_leaf_samples]");
    if (!is_1d(instance_ids, n)) throw std::runtime_error("instance_ids must have shape [n_leaf_samples]");
    // An offset table has one entry more than there are samples: 5 leaf samples need 6 offsets.
    if (!is_1d(active_medium_offsets, n + 1)) {
        throw std::runtime_error("active_medium_offsets must have shape [n_leaf_samples + 1]");
    }
    // Checked before the sky table, whose first axis is compared with n_bands.
    if (n_bands < 1) throw std::runtime_error("n_bands must be positive");
    // Converted while the lock is held, because this argument is still an untyped Python object.
    // The other arrays are typed already and can be copied inside the lambda.
    const std::vector<float> table = directional_sky_table(sky_directional_table, n_bands);
    const TurbidLeafRrtResult r = bindings::without_python_lock([&] {
        // The copies are made as the arguments are evaluated, without the lock but before the run
        // starts. The arrays stay alive because the binding's caller holds them until it returns.
        return scene.run_turbid_leaf_rrt_gpu(
            values_of(positions), values_of(normals), values_of(medium_ids), values_of(instance_ids),
            values_of(active_medium_offsets), values_of(active_medium_ids), values_of(active_instance_ids), n_bands,
            rays_per_sample, max_depth, values_of(sun_irradiance), values_of(sky_diffuse_radiance), table,
            values_of(medium_reflectance), values_of(medium_back_reflectance), values_of(medium_transmittance),
            thermal_mode, values_of(instance_lw_radiance), values_of(instance_emissivity), sun_dir_x, sun_dir_y,
            sun_dir_z);
    });
    // The Field program is checked after the run; a failure discards it.
    const ExecutionRecord execution = turbid_leaf_rrt_execution(scene);
    // The error carries the execution record, so the record has to be read before this test.
    // Throwing here means no arrays are built from flagged results.
    if (r.native_error_flags != 0) bindings::raise_native_transport_error(r.native_error_flags, execution);
    const int64_t bands = n_bands;
    const int64_t samples = n;
    // The shapes come from the inputs, not from the vectors: with 3 bands and 200 samples each
    // banded result must hold 600 values, while sunlit_probability has no band axis and holds 200.
    const py::tuple payload = py::make_tuple(bindings::to_float32_array({bands, samples}, r.top),
                                             bindings::to_float32_array({bands, samples}, r.bottom),
                                             bindings::to_float32_array({bands, samples}, r.direct_top),
                                             bindings::to_float32_array({bands, samples}, r.direct_bottom),
                                             bindings::to_float32_array({samples}, r.sunlit_probability));
    return bindings::make_payload_result(payload, execution);
}

}  // namespace

// Has external linkage so that other binding files can use it. The name goes to the conversion to
// identify the argument. None and an empty array give the same empty vector.
std::vector<float> optional_float_array(const py::object& value, const char* name) {
    if (value.is_none()) return {};
    return values_of(bindings::checked_array_argument<float>(value, name));
}

void bind_energy_balance_methods(SceneClass& cls) {
    // The dispatch checks the scene's settings after its own refusals.
    constexpr auto kInMode = bindings::SettingsCheck::in_mode;
    // The default array is created once, at registration. Its zero length is what the binding
    // later sees as no albedos given.
    bindings::def_scene_method(cls, "run_energy_balance_gpu", kInMode, &run_energy_balance_gpu_binding,
                               py::arg("band_type"), py::arg("n_samples"), py::arg("sun_irradiance"),
                               py::arg("sky_diffuse_radiance"), py::arg("sky_lw_radiance"), py::arg("sun_dir_x"),
                               py::arg("sun_dir_y"), py::arg("sun_dir_z"), py::arg("two_sided"),
                               py::arg("sw_albedos") = py::array_t<float>(0));
    // The three optics default to None, not to an empty array, so the binding can hand the shape
    // check an absent argument as such.
    bindings::def_scene_method(
        cls, "run_energy_balance_multiband_gpu", kInMode, &run_energy_balance_multiband_gpu_binding, py::arg("n_bands"),
        py::arg("n_samples"), py::arg("sun_irradiance"), py::arg("sky_diffuse_radiance"), py::arg("sun_dir_x"),
        py::arg("sun_dir_y"), py::arg("sun_dir_z"), py::arg("two_sided"), py::arg("sw_albedos") = py::array_t<float>(0),
        py::arg("sky_directional_table") = py::none(), py::arg("max_depth") = 8, py::arg("sw_reflectance") = py::none(),
        py::arg("sw_back_reflectance") = py::none(), py::arg("sw_transmittance") = py::none());
    // sun_irradiance and the arrays after it have no default although
    // earlier parameters have one: they are passed by keyword.
    bindings::def_scene_method(
        cls, "run_turbid_leaf_rrt_gpu", kInMode, &run_turbid_leaf_rrt_gpu_binding, py::arg("positions"),
        py::arg("normals"), py::arg("medium_ids"), py::arg("instance_ids"), py::arg("active_medium_offsets"),
        py::arg("active_medium_ids"), py::arg("active_instance_ids"), py::arg("n_bands"),
        py::arg("rays_per_sample") = 64, py::arg("max_depth") = 8, py::arg("sun_irradiance"),
        py::arg("sky_diffuse_radiance"), py::arg("sky_directional_table") = py::none(), py::arg("medium_reflectance"),
        py::arg("medium_back_reflectance"), py::arg("medium_transmittance"), py::arg("thermal_mode") = false,
        py::arg("instance_lw_radiance"), py::arg("instance_emissivity"), py::arg("sun_dir_x") = 0.0f,
        py::arg("sun_dir_y") = 0.0f, py::arg("sun_dir_z") = 1.0f);
    // For the benchmarks: the ray queries the leaf transfer, the Turbid
    // radiation stage and the energy-balance radiation really make.
    // Both change the scene's kept programs or counter: after any call another
    // thread runs on the scene.
    cls.def(
        "_count_ray_queries",
        [](VulkanSceneManager& scene, bool on) {
            // The hold must be a named local: an unnamed temporary would end with its own
            // statement and release the gate before the scene is changed.
            const CallGate::Hold turn(scene.call_gate());
            scene.count_ray_queries(on);
        },
        py::arg("on"));
    cls.def("_counted_ray_queries", [](VulkanSceneManager& scene) {
        // The return value is computed before turn is destroyed, so the counter is read while the
        // gate is still held.
        const CallGate::Hold turn(scene.call_gate());
        return scene.counted_ray_queries();
    });
}

}  // namespace orvik::vulkan
