// The module function `_debug_homogeneous_water_lidar_embree`: binding of the
// native model "integrator.homogeneous_water_lidar" in the CPU module.
#include "backends/cpu/transport/homogeneous_water_lidar.h"
#include "core/bindings/native_model_registry.h"
#include "core/bindings/python_lock.h"
#include "models/bindings/homogeneous_water_lidar.h"

#include <pybind11/pybind11.h>

namespace py = pybind11;

namespace orvik::integrator {
namespace {

// Parses the request, runs it and returns the result dict.
py::dict debug_homogeneous_water_lidar(const py::dict& request) {
    const HomogeneousWaterLidarRequest parsed = parse_water_lidar_request(request);
    return water_lidar_result_dict(
        bindings::without_python_lock([&] { return embree::run_homogeneous_water_lidar(parsed); }));
}

void bind_homogeneous_water_lidar(py::module_& m) {
    m.def("_debug_homogeneous_water_lidar_embree", &debug_homogeneous_water_lidar,
          "Evaluates the closed-form homogeneous-water LiDAR returns of one request dict.");
}

const NativeModelBindingRegistrar homogeneous_water_lidar_registrar("integrator.homogeneous_water_lidar",
                                                                    &bind_homogeneous_water_lidar);

}  // namespace
}  // namespace orvik::integrator
