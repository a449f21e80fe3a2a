// The energy-balance methods of Simulator.
#include <optional>
#include <vector>

#include "backends/optix/bindings/bind_scene_manager.h"
#include "backends/optix/bindings/bind_simulator.h"
#include "backends/optix/transport/energy_balance.h"
#include "core/bindings/optical_backward.h"
#include "core/bindings/scene_arguments.h"
#include "core/energy_balance_arguments.h"

namespace py = pybind11;

namespace orvik::optix {

namespace {

py::tuple run_energy_balance_method(Simulator& simulator, SceneManager& scene, std::int32_t band_type,
                                    std::int32_t n_samples, float sun_irradiance, float sky_diffuse_radiance,
                                    float sky_lw_radiance, float sun_dir_x, float sun_dir_y, float sun_dir_z,
                                    bool two_sided, const py::object& sw_albedos) {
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
    std::optional<bindings::F32CArray> albedos;
    if (!sw_albedos.is_none()) {
        albedos = bindings::checked_array_argument<float>(sw_albedos, "sw_albedos");
        EnergyBalanceArgumentShapes shapes;
        shapes.n_primitives = static_cast<std::uint64_t>(std::max(scene.n_primitives(), 0));
        shapes.sw_albedos = ArrayShape(albedos->shape(), albedos->shape() + albedos->ndim());
        check_energy_balance_arguments(shapes);
        params.sw_albedos = albedos->data();
        params.sw_albedos_count = static_cast<std::int32_t>(albedos->size());
    }
    const SceneDescription::QueryPin pin(scene);
    std::vector<float> top;
    std::vector<float> bottom;
    simulator.run_energy_balance(scene, params, top, bottom);
    return py::make_tuple(bindings::to_float32_array({static_cast<std::int64_t>(top.size())}, top),
                          bindings::to_float32_array({static_cast<std::int64_t>(bottom.size())}, bottom));
}

}  // namespace

void bind_simulator_energy_balance_methods(py::class_<Simulator>& cls) {
    cls.def("run_energy_balance", &run_energy_balance_method, py::arg("scene"), py::arg("band_type") = 0,
            py::arg("n_samples") = 64, py::arg("sun_irradiance") = 0.0f, py::arg("sky_diffuse_radiance") = 0.0f,
            py::arg("sky_lw_radiance") = 0.0f, py::arg("sun_dir_x") = 0.0f, py::arg("sun_dir_y") = 0.0f,
            py::arg("sun_dir_z") = 1.0f, py::arg("two_sided") = true, py::arg("sw_albedos") = py::none(),
            "Run the energy balance reverse RT kernel. Returns (top, bot) numpy arrays of length n_primitives. bot "
            "is empty when two_sided=False. sw_albedos: optional float32[n_primitives] for 2-bounce SW NEE.");
}

}  // namespace orvik::optix
