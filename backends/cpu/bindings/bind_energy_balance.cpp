/*
 * Connects three radiation runs on the Embree scene to Python: a multiband surface balance, a
 * single-band one, and a transfer for leaf samples in turbid media. In each, arguments are
 * gathered into a request while the interpreter lock is held, the transport runs without the lock,
 * and the result vectors become numpy arrays afterwards. The requests of the two surface runs
 * point into arrays owned by local variables, so those locals have to outlive the run. The surface
 * runs also warn about unshaded surfaces unless the caller's own optics replace them.
 */
#include "backends/cpu/bindings/bind_energy_balance.h"

#include "backends/cpu/bindings/bind_embree_scene_manager.h"
#include "backends/cpu/transport/embree_modes.h"
#include "core/requests/energy_balance.h"
#include "core/requests/radiation_field.h"
#include "core/requests/turbid_leaf_rrt.h"
#include "core/bindings/leaf_transfer_request.h"
#include "core/bindings/python_lock.h"
#include "core/bindings/optical_backward.h"
#include "core/bindings/progress.h"
#include "core/bindings/scene_arguments.h"
#include "core/bindings/unshaded_surfaces.h"

#include <pybind11/numpy.h>

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

namespace py = pybind11;

namespace orvik::bindings {

namespace {

// Bundles an optional array's data pointer with its shape. The pointer is null when the array is
// absent; otherwise it points into the caller's array, which must therefore live as long as the
// returned value is used.
FloatArrayArgument array_argument(const std::optional<F32CArray>& array) {
    return FloatArrayArgument{data_or_null(array), optional_shape(array)};
}

// Computes all bands in one transport run and returns a payload tuple together with the execution
// record. Two-dimensional outputs have one row per band and one column per scene primitive.
py::dict run_energy_balance_multiband_cpu(const embree::EmbreeSceneManager& scene, int32_t n_bands, int32_t n_samples,
                                          int32_t max_depth, const py::object& sun_irradiance,
                                          const py::object& sky_diffuse_radiance,
                                          const py::object& sky_directional_table, float sun_dir_x, float sun_dir_y,
                                          float sun_dir_z, bool two_sided, const py::object& sw_albedos,
                                          const py::object& sw_reflectance, const py::object& sw_back_reflectance,
                                          const py::object& sw_transmittance) {
    // These locals own the converted arrays, while the request holds only pointers to them.
    // Calling optional_f32 inside the assignments below would destroy the temporary arrays before
    // the transport reads them. The second argument is the Python name of the parameter and should
    // stay in step with the registration.
    const auto sun = optional_f32(sun_irradiance, "sun_irradiance");
    const auto sky = optional_f32(sky_diffuse_radiance, "sky_diffuse_radiance");
    const auto table = optional_f32(sky_directional_table, "sky_directional_table");
    const auto albedos = optional_f32(sw_albedos, "sw_albedos");
    const auto reflectance = optional_f32(sw_reflectance, "sw_reflectance");
    const auto back_reflectance = optional_f32(sw_back_reflectance, "sw_back_reflectance");
    const auto transmittance = optional_f32(sw_transmittance, "sw_transmittance");
    RadiationFieldRequest request;
    request.n_bands = n_bands;
    request.n_samples = n_samples;
    request.max_depth = max_depth;
    request.sun_irradiance = array_argument(sun);
    request.sky_diffuse_radiance = array_argument(sky);
    request.sky_directional_table = array_argument(table);
    // The direction is passed on as given; it is not normalised here.
    request.sun_dir[0] = sun_dir_x;
    request.sun_dir[1] = sun_dir_y;
    request.sun_dir[2] = sun_dir_z;
    request.two_sided = two_sided;
    request.sw_albedos = array_argument(albedos);
    request.sw_reflectance = array_argument(reflectance);
    request.sw_back_reflectance = array_argument(back_reflectance);
    request.sw_transmittance = array_argument(transmittance);
    // No Python object may be touched inside the lambda, since the interpreter lock is released
    // while it runs. It uses just the scene and the request, whose arrays were converted
    // beforehand.
    MultibandEnergyBalanceResult r =
        without_python_lock([&] { return embree::run_radiation_field_process(scene, request); });
    // Raised before the warning and the payload, so flagged results never reach the caller as
    // arrays.
    if (r.native_error_flags != 0) raise_native_transport_error(r.native_error_flags, r.execution);
    // Optics the caller gives outrank the scene's surfaces.
    if (!albedos && !(reflectance && back_reflectance && transmittance)) warn_unshaded_surfaces(scene);
    const uint32_t n_primitives = scene.n_primitives();
    const int64_t bands = n_bands;
    const int64_t prims = n_primitives;
    // A new numpy array of this kind is not cleared, so every byte has to be written by the copy
    // and the fill below.
    py::array_t<uint8_t> mask_array(static_cast<py::ssize_t>(n_primitives));
    uint8_t* mask = mask_array.mutable_data();
    // The mask has one byte per primitive whatever the length of partition_valid. With 5
    // primitives and 3 flags, kept is 3: three flags are copied and the last two bytes become 0.
    // With no flags the whole mask is 0, and flags beyond the fifth would be dropped.
    const size_t kept = std::min<size_t>(r.partition_valid.size(), n_primitives);
    std::copy_n(r.partition_valid.begin(), kept, mask);
    std::fill(mask + kept, mask + n_primitives, uint8_t{0});
    // The entries carry no names, so their order is what a Python caller relies on: a new one
    // placed in the middle would shift those after it. sunlit_fraction has no band axis, as its
    // shape is the primitive count alone. The vectors are moved out of r and must not be read
    // again.
    const py::tuple payload =
        py::make_tuple(adopt_float32_array({bands, prims}, std::move(r.top)),
                       adopt_band_primitive_array(std::move(r.bottom), bands, prims),
                       adopt_float32_array({bands, prims}, std::move(r.direct_top)),
                       adopt_band_primitive_array(std::move(r.direct_bottom), bands, prims),
                       adopt_float32_array({prims}, std::move(r.sunlit_fraction)),
                       adopt_band_primitive_array(std::move(r.partitioned_top), bands, prims),
                       adopt_band_primitive_array(std::move(r.partitioned_bottom), bands, prims),
                       adopt_band_primitive_array(std::move(r.partitioned_direct_top), bands, prims),
                       adopt_band_primitive_array(std::move(r.partitioned_direct_bottom), bands, prims), mask_array);
    // The execution record was not moved with the vectors, so it is still valid here.
    return make_payload_result(payload, r.execution);
}

// Leaves the argument handling to leaf_transfer_request and the output layout to
// leaf_transfer_payload, so just the run and the error check are done here. It gives no
// unshaded-surface warning, unlike the two surface functions.
py::dict run_turbid_leaf_rrt_cpu(const embree::EmbreeSceneManager& scene, const F32CArray& positions,
                                 const F32CArray& normals, const I32CArray& medium_ids, const I32CArray& instance_ids,
                                 const I32CArray& active_medium_offsets, const I32CArray& active_medium_ids,
                                 const I32CArray& active_instance_ids, int32_t n_bands, int32_t rays_per_sample,
                                 int32_t max_depth, const F32CArray& sun_irradiance,
                                 const F32CArray& sky_diffuse_radiance, const py::object& sky_directional_table,
                                 const F32CArray& medium_reflectance, const F32CArray& medium_back_reflectance,
                                 const F32CArray& medium_transmittance, bool thermal_mode,
                                 const F32CArray& instance_lw_radiance, const F32CArray& instance_emissivity,
                                 float sun_dir_x, float sun_dir_y, float sun_dir_z) {
    // Filled by position. Neighbours such as positions and normals, or medium_ids and
    // instance_ids, have the same type, so the compiler would accept them swapped.
    const LeafTransferArguments arguments{positions,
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
    // Declared here and passed by reference, so that an array stored in it by
    // leaf_transfer_request stays alive until the transport has returned.
    std::optional<F32CArray> table;
    const TurbidLeafRrtRequest request =
        leaf_transfer_request(arguments, n_bands, rays_per_sample, max_depth, thermal_mode, sun_dir, table);

    const TurbidLeafRrtResult r = without_python_lock([&] { return embree::run_turbid_leaf_rrt(scene, request); });
    if (r.native_error_flags != 0) raise_native_transport_error(r.native_error_flags, r.execution);
    // The sample count comes from the built request, because Python does not pass it as a separate
    // number.
    return make_payload_result(leaf_transfer_payload(r, n_bands, request.n), r.execution);
}

// Handles one band type per call and returns a bare (top, bottom) tuple, without the execution
// record that the other two functions add.
py::tuple run_energy_balance_cpu(const embree::EmbreeSceneManager& scene, int32_t n_samples, int32_t /*max_depth*/,
                                 int32_t band_type, const py::object& sun_irradiance,
                                 const py::object& sky_diffuse_radiance, float sky_lw_radiance, float sun_dir_x,
                                 float sun_dir_y, float sun_dir_z, bool two_sided, const py::object& sw_albedos,
                                 const py::object& sw_reflectance, const py::object& sw_back_reflectance,
                                 const py::object& sw_transmittance) {
    // As in the multiband function, these locals keep the arrays alive that the request points
    // into.
    const auto sun = optional_f32(sun_irradiance, "sun_irradiance");
    const auto sky = optional_f32(sky_diffuse_radiance, "sky_diffuse_radiance");
    const auto albedos = optional_f32(sw_albedos, "sw_albedos");
    const auto reflectance = optional_f32(sw_reflectance, "sw_reflectance");
    const auto back_reflectance = optional_f32(sw_back_reflectance, "sw_back_reflectance");
    const auto transmittance = optional_f32(sw_transmittance, "sw_transmittance");
    // The depth is accepted and not read: the transport is one surface deep.
    EnergyBalanceRequest request;
    request.n_samples = n_samples;
    // The value 1 is the long wave, as the condition for the warning below shows; other values
    // count there as runs that use surface optics.
    request.band_type = band_type;
    // Sun and sky go in as bare pointers, null when absent, whereas the optics below also carry
    // their shapes.
    request.sun_irradiance = data_or_null(sun);
    request.sky_diffuse_radiance = data_or_null(sky);
    request.sky_lw_radiance = sky_lw_radiance;
    request.sun_dir[0] = sun_dir_x;
    request.sun_dir[1] = sun_dir_y;
    request.sun_dir[2] = sun_dir_z;
    request.two_sided = two_sided;
    request.sw_albedos = array_argument(albedos);
    request.sw_reflectance = array_argument(reflectance);
    request.sw_back_reflectance = array_argument(back_reflectance);
    request.sw_transmittance = array_argument(transmittance);
    MultibandEnergyBalanceResult result =
        without_python_lock([&] { return embree::run_energy_balance(scene, request); });
    // The long wave reads emission; optics the caller gives outrank the scene's surfaces.
    if (band_type != 1 && !albedos && !(reflectance && back_reflectance && transmittance)) {
        // The three arrays replace the scene's optics only as a set. With band_type 0 and just
        // sw_reflectance given, this still runs; with sw_albedos alone, or with all three, it is
        // skipped.
        warn_unshaded_surfaces(scene);
    }
    // Read before the moves below, because a vector that has been moved from no longer reliably
    // has its size.
    const auto count = static_cast<int64_t>(result.top.size());
    // The tuple has two entries in both cases, so callers can unpack it the same way: a one-sided
    // run returns an array of length 0 as its second entry.
    return py::make_tuple(
        adopt_float32_array({count}, std::move(result.top)),
        two_sided ? adopt_float32_array({count}, std::move(result.bottom)) : to_float32_array({0}, {}));
}

}  // namespace

void bind_cpu_energy_balance_functions(py::module_& m) {
    // Only n_bands is required beside the scene. The defaults, such as a sun direction of (0, 0,
    // 1), exist only in this list, not in the C++ signature.
    def_scene_function(m, "run_energy_balance_multiband_cpu", SettingsCheck::in_mode, &run_energy_balance_multiband_cpu,
                       py::arg("scene"), py::arg("n_bands"), py::arg("n_samples") = 64, py::arg("max_depth") = 8,
                       py::arg("sun_irradiance") = py::none(), py::arg("sky_diffuse_radiance") = py::none(),
                       py::arg("sky_directional_table") = py::none(), py::arg("sun_dir_x") = 0.0f,
                       py::arg("sun_dir_y") = 0.0f, py::arg("sun_dir_z") = 1.0f, py::arg("two_sided") = true,
                       py::arg("sw_albedos") = py::none(), py::arg("sw_reflectance") = py::none(),
                       py::arg("sw_back_reflectance") = py::none(), py::arg("sw_transmittance") = py::none());
    def_scene_function(m, "run_energy_balance_cpu", SettingsCheck::in_mode, &run_energy_balance_cpu, py::arg("scene"),
                       py::arg("n_samples") = 64, py::arg("max_depth") = 8, py::arg("band_type") = 0,
                       py::arg("sun_irradiance") = py::none(), py::arg("sky_diffuse_radiance") = py::none(),
                       py::arg("sky_lw_radiance") = 0.0f, py::arg("sun_dir_x") = 0.0f, py::arg("sun_dir_y") = 0.0f,
                       py::arg("sun_dir_z") = 1.0f, py::arg("two_sided") = true, py::arg("sw_albedos") = py::none(),
                       py::arg("sw_reflectance") = py::none(), py::arg("sw_back_reflectance") = py::none(),
                       py::arg("sw_transmittance") = py::none());
    // Some required arguments follow ones with defaults, which pybind11 allows. A caller who wants
    // the defaults of rays_per_sample and max_depth must therefore pass sun_irradiance and the
    // required arguments after it by name.
    def_scene_function(m, "run_turbid_leaf_rrt_cpu", SettingsCheck::in_mode, &run_turbid_leaf_rrt_cpu, py::arg("scene"),
                       py::arg("positions"), py::arg("normals"), py::arg("medium_ids"), py::arg("instance_ids"),
                       py::arg("active_medium_offsets"), py::arg("active_medium_ids"), py::arg("active_instance_ids"),
                       py::arg("n_bands"), py::arg("rays_per_sample") = 64, py::arg("max_depth") = 8,
                       py::arg("sun_irradiance"), py::arg("sky_diffuse_radiance"),
                       py::arg("sky_directional_table") = py::none(), py::arg("medium_reflectance"),
                       py::arg("medium_back_reflectance"), py::arg("medium_transmittance"),
                       py::arg("thermal_mode") = false, py::arg("instance_lw_radiance"), py::arg("instance_emissivity"),
                       py::arg("sun_dir_x") = 0.0f, py::arg("sun_dir_y") = 0.0f, py::arg("sun_dir_z") = 1.0f);
}

}  // namespace orvik::bindings
