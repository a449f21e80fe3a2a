// The energy-balance methods of Simulator.
#include <algorithm>
#include <optional>
#include <vector>

#include "backends/optix/bindings/bind_scene_manager.h"
#include "backends/optix/bindings/bind_simulator.h"
#include "backends/optix/bindings/simulator_turn.h"
#include "backends/optix/transport/energy_balance.h"
#include "core/bindings/optical_backward.h"
#include "core/bindings/progress.h"
#include "core/bindings/scene_arguments.h"
#include "core/bindings/unshaded_surfaces.h"
#include "core/energy_balance_arguments.h"

namespace py = pybind11;

namespace orvik::optix {

namespace {

using OptionalArray = std::optional<bindings::F32CArray>;
using bindings::data_or_null;
using bindings::optional_f32;
using bindings::optional_shape;

// Copies the scalars into the launch parameters, borrows the optional albedo array, runs the
// kernel without the interpreter lock and converts the two result vectors to NumPy arrays. The
// checks and the array conversions touch Python objects, so they stay outside the unlocked call.
py::tuple run_energy_balance_method(Simulator& simulator, SceneManager& scene, std::int32_t band_type,
                                    std::int32_t n_samples, float sun_irradiance, float sky_diffuse_radiance,
                                    float sky_lw_radiance, float sun_dir_x, float sun_dir_y, float sun_dir_z,
                                    bool two_sided, const py::object& sw_albedos) {
    const SimulatorTurn turn(simulator, scene);
    EnergyBalanceLaunchParams params;
    params.band_type = band_type;
    params.n_samples = n_samples;
    params.sun_irradiance = sun_irradiance;
    params.sky_diffuse_radiance = sky_diffuse_radiance;
    params.sky_lw_radiance = sky_lw_radiance;
    params.sun_dir[0] = sun_dir_x;
    params.sun_dir[1] = sun_dir_y;
    params.sun_dir[2] = sun_dir_z;
    params.two_sided = two_sided ? 1 : 0;
    // This local owns the converted array for the rest of the method. params.sw_albedos below is a
    // bare pointer into it, so it must outlive the launch.
    const OptionalArray albedos = optional_f32(sw_albedos, "sw_albedos");
    if (albedos) {
        EnergyBalanceArgumentShapes shapes;
        // The clamp comes before the cast because a negative count would wrap: -1 would turn into
        // 18446744073709551615 as an unsigned 64-bit value and be compared with the albedo shape
        // as such.
        shapes.n_primitives = static_cast<std::uint64_t>(std::max(scene.n_primitives(), 0));
        shapes.sw_albedos = optional_shape(albedos);
        // Checked before the pointer and count are handed over. Without albedos there is no shape
        // to check, and both fields keep the defaults of EnergyBalanceLaunchParams.
        check_energy_balance_arguments(shapes);
        params.sw_albedos = albedos->data();
        params.sw_albedos_count = static_cast<std::int32_t>(albedos->size());
    }
    // Pinned before the interpreter lock is released, since other Python threads can run during
    // the launch. The pin ends before the turn, as locals are destroyed in reverse order.
    const SceneDescription::QueryPin pin(scene);
    std::vector<float> top;
    std::vector<float> bottom;
    // The lambda fills top and bottom by reference and uses no Python object; params holds only
    // plain values and the borrowed albedo pointer.
    bindings::without_python_lock([&] { simulator.run_energy_balance(scene, params, top, bottom); });
    // The long wave reads emission; albedos the caller gives outrank the scene's surfaces.
    if (band_type != 1 && !albedos) bindings::warn_unshaded_surfaces(scene);
    // The lengths come from the vectors themselves, so an empty bottom becomes an array of shape
    // (0,) and not None.
    return py::make_tuple(bindings::to_float32_array({static_cast<std::int64_t>(top.size())}, top),
                          bindings::to_float32_array({static_cast<std::int64_t>(bottom.size())}, bottom));
}

// Works in three stages: every array argument is converted and its shape checked, then a request
// of borrowed pointers is launched, then the result vectors are reshaped into a payload of ten
// arrays joined with the execution record. The converted arrays are locals of this method, which
// keeps the request's pointers valid until the launch is over.
py::dict run_energy_balance_multiband_method(Simulator& simulator, SceneManager& scene, std::int32_t n_bands,
                                             std::int32_t n_samples, std::int32_t max_depth,
                                             const bindings::F32CArray& sun_irradiance,
                                             const bindings::F32CArray& sky_diffuse_radiance,
                                             const py::object& sky_directional_table, float sun_dir_x, float sun_dir_y,
                                             float sun_dir_z, bool two_sided, const py::object& sw_albedos,
                                             const py::object& sw_reflectance, const py::object& sw_back_reflectance,
                                             const py::object& sw_transmittance) {
    const SimulatorTurn turn(simulator, scene);
    const OptionalArray table = optional_f32(sky_directional_table, "sky_directional_table");
    const OptionalArray albedos = optional_f32(sw_albedos, "sw_albedos");
    const OptionalArray reflectance = optional_f32(sw_reflectance, "sw_reflectance");
    const OptionalArray back_reflectance = optional_f32(sw_back_reflectance, "sw_back_reflectance");
    const OptionalArray transmittance = optional_f32(sw_transmittance, "sw_transmittance");
    const std::int32_t n = scene.n_primitives();
    MultibandEnergyBalanceArgumentShapes shapes;
    shapes.n_bands = n_bands;
    shapes.n_primitives = static_cast<std::uint64_t>(std::max(n, 0));
    // Both irradiance arrays are required arguments with an empty default, so their shapes are
    // built directly from the array; the optional ones go through optional_shape.
    shapes.sun_irradiance = ArrayShape(sun_irradiance.shape(), sun_irradiance.shape() + sun_irradiance.ndim());
    shapes.sky_diffuse_radiance =
        ArrayShape(sky_diffuse_radiance.shape(), sky_diffuse_radiance.shape() + sky_diffuse_radiance.ndim());
    shapes.sky_directional_table = optional_shape(table);
    // Only the dimensions of the albedos here: their count is the launcher's to refuse.
    if (albedos && albedos->ndim() != 1) shapes.sw_albedos = optional_shape(albedos);
    shapes.sw_reflectance = optional_shape(reflectance);
    shapes.sw_back_reflectance = optional_shape(back_reflectance);
    shapes.sw_transmittance = optional_shape(transmittance);
    // All shapes are judged together here, before any pointer is taken. The back reflectance and
    // transmittance are therefore checked even when no reflectance is given and they are not
    // passed on.
    check_multiband_energy_balance_arguments(shapes);

    MultibandEnergyBalanceRequest request;
    request.n_bands = n_bands;
    request.n_samples = n_samples;
    request.max_depth = max_depth;
    request.sun_dir[0] = sun_dir_x;
    request.sun_dir[1] = sun_dir_y;
    request.sun_dir[2] = sun_dir_z;
    request.two_sided = two_sided ? 1 : 0;
    // An empty array is passed as null, so the launcher can tell "not given" by the pointer alone
    // and does not depend on what data() returns for zero elements.
    request.sun_irradiance = sun_irradiance.size() > 0 ? sun_irradiance.data() : nullptr;
    request.sky_diffuse_radiance = sky_diffuse_radiance.size() > 0 ? sky_diffuse_radiance.data() : nullptr;
    // The count is the total number of values over all dimensions: a table of shape (2, 10) would
    // give 20.
    if (table) {
        request.sky_directional_table = table->data();
        request.sky_directional_count = static_cast<std::int32_t>(table->size());
    }
    if (albedos) {
        request.sw_albedos = albedos->data();
        request.sw_albedos_count = static_cast<std::int32_t>(albedos->size());
    }
    // The front reflectance decides whether split optics are used at all: without it the other two
    // stay unset in the request. With it, either of the others may still be absent, and
    // split_count is the element count of the reflectance alone.
    if (reflectance) {
        request.sw_reflectance = data_or_null(reflectance);
        request.sw_back_reflectance = data_or_null(back_reflectance);
        request.sw_transmittance = data_or_null(transmittance);
        request.split_count = static_cast<std::int32_t>(reflectance->size());
    }
    // Keeps the scene pinned from here to the return, which covers the unlocked launch and the
    // surface warning after it.
    const SceneDescription::QueryPin pin(scene);
    MultibandEnergyBalanceResult r;
    const ExecutionRecord record =
        bindings::without_python_lock([&] { return simulator.run_energy_balance_multiband(scene, request, r); });
    // Tested before any result is converted, so a launch that reports error flags ends in an
    // exception and its partial numbers never reach the caller.
    if (r.native_error_flags != 0) bindings::raise_native_transport_error(r.native_error_flags, record);
    // Optics the caller gives outrank the scene's surfaces.
    if (!albedos && !(reflectance && back_reflectance && transmittance)) bindings::warn_unshaded_surfaces(scene);
    const std::int64_t bands = n_bands;
    // The primitive count is read from the result and not from the scene, so the array shapes
    // agree with the data the launch produced.
    const std::int64_t prims = static_cast<std::int64_t>(r.sunlit_fraction.size());
    // Gives each spectral vector the same band and primitive counts. With 3 bands and 100
    // primitives, a full vector holds 300 values.
    const auto band_array = [&](const std::vector<float>& values) {
        return bindings::band_primitive_array(values, bands, prims);
    };
    py::array_t<std::uint8_t> mask(static_cast<py::ssize_t>(prims));
    // A new NumPy array has uninitialised memory, so it is zeroed first. If partition_valid holds
    // fewer entries than there are primitives, the rest read as 0: with 5 primitives and 3
    // entries, the last two are 0. It must not hold more than prims entries, as the copy is
    // bounded by the source.
    std::fill(mask.mutable_data(), mask.mutable_data() + prims, std::uint8_t{0});
    std::copy(r.partition_valid.begin(), r.partition_valid.end(), mask.mutable_data());
    // The order is part of the Python interface, since these values are told apart by position:
    // the totals, the direct parts, the sunlit fraction, the four partitioned arrays, and the
    // validity mask last.
    const py::tuple payload =
        py::make_tuple(band_array(r.top), band_array(r.bottom), band_array(r.direct_top), band_array(r.direct_bottom),
                       bindings::to_float32_array({prims}, r.sunlit_fraction), band_array(r.partitioned_top),
                       band_array(r.partitioned_bottom), band_array(r.partitioned_direct_top),
                       band_array(r.partitioned_direct_bottom), mask);
    return bindings::make_payload_result(payload, record);
}

}  // namespace

void bind_simulator_energy_balance_methods(py::class_<Simulator>& cls) {
    // The defaults describe a launch with no incoming light and the sun direction at (0, 0, 1), so
    // a caller names only the sources that matter for the chosen band_type.
    cls.def("run_energy_balance", &run_energy_balance_method, py::arg("scene"), py::arg("band_type") = 0,
            py::arg("n_samples") = 64, py::arg("sun_irradiance") = 0.0f, py::arg("sky_diffuse_radiance") = 0.0f,
            py::arg("sky_lw_radiance") = 0.0f, py::arg("sun_dir_x") = 0.0f, py::arg("sun_dir_y") = 0.0f,
            py::arg("sun_dir_z") = 1.0f, py::arg("two_sided") = true, py::arg("sw_albedos") = py::none(),
            "Run the energy balance reverse RT kernel. Returns (top, bot) numpy arrays of length n_primitives. bot "
            "is empty when two_sided=False. sw_albedos: optional float32[n_primitives] for 2-bounce SW NEE.");
    // One zero-length array serves as the default of both irradiance arguments. Its shape (0,)
    // enters the argument check like a given one, and its data would go into the request as null.
    const py::array_t<float> empty(0);
    cls.def("run_energy_balance_multiband", &run_energy_balance_multiband_method, py::arg("scene"), py::arg("n_bands"),
            py::arg("n_samples") = 64, py::arg("max_depth") = 8, py::arg("sun_irradiance") = empty,
            py::arg("sky_diffuse_radiance") = empty, py::arg("sky_directional_table") = py::none(),
            py::arg("sun_dir_x") = 0.0f, py::arg("sun_dir_y") = 0.0f, py::arg("sun_dir_z") = 1.0f,
            py::arg("two_sided") = true, py::arg("sw_albedos") = py::none(), py::arg("sw_reflectance") = py::none(),
            py::arg("sw_back_reflectance") = py::none(), py::arg("sw_transmittance") = py::none(),
            "Run the multi-band energy-balance reverse-transport kernel. Returns (top, bot, sunlit_fraction). "
            "Spectral arrays have shape [n_bands, n_primitives] and sunlit_fraction is per primitive. bot is empty "
            "when two_sided=False. Split reflectance/transmittance arrays enable true Mesh multi-scattering; "
            "sw_albedos is retained for legacy callers.");
    bind_simulator_turbid_leaf_rrt_method(cls);
}

}  // namespace orvik::optix
