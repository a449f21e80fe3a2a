// The module function `_debug_homogeneous_water_lidar_optix`: binding of the
// native model "integrator.homogeneous_water_lidar" in the CUDA module.
#include "backends/optix/bindings/bind_optix_context.h"
#include "core/bindings/python_lock.h"
#include "backends/optix/transport/homogeneous_water_lidar.h"
#include "core/bindings/native_model_registry.h"
#include "models/bindings/homogeneous_water_lidar.h"

#include <pybind11/pybind11.h>

#include <string>

namespace py = pybind11;

namespace orvik::integrator {
namespace {

// The context is a reference: None is refused as an incompatible argument
// before the request is parsed; a request that fails to parse runs nothing.
py::dict debug_homogeneous_water_lidar(const optix::OptiXContext& context, const std::string& path,
                                       const py::dict& request) {
    const HomogeneousWaterLidarRequest parsed = parse_water_lidar_request(request);
    context.make_current();
    return water_lidar_result_dict(
        bindings::without_python_lock([&] { return optix::run_homogeneous_water_lidar(context, path, parsed); }));
}

void bind_homogeneous_water_lidar(py::module_& m) {
    m.def("_debug_homogeneous_water_lidar_optix", &debug_homogeneous_water_lidar);
}

const NativeModelBindingRegistrar homogeneous_water_lidar_registrar("integrator.homogeneous_water_lidar",
                                                                    &bind_homogeneous_water_lidar);

}  // namespace
}  // namespace orvik::integrator
