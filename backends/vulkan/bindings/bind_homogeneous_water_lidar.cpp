// The module function `_debug_homogeneous_water_lidar_vulkan`: binding of the
// native model "integrator.homogeneous_water_lidar" in the Vulkan module.
#include "backends/vulkan/bindings/bind_context.h"
#include "backends/vulkan/transport/homogeneous_water_lidar.h"
#include "core/bindings/native_model_registry.h"
#include "core/bindings/python_lock.h"
#include "models/bindings/homogeneous_water_lidar.h"

#include <pybind11/pybind11.h>

#include <string>

namespace py = pybind11;

namespace orvik::integrator {
namespace {

// Parses the request, runs the kernel at spirv_path once and returns the
// result dict.
py::dict debug_homogeneous_water_lidar(vulkan::VulkanContext& context, const std::string& spirv_path,
                                       const py::dict& request) {
    const HomogeneousWaterLidarRequest parsed = parse_water_lidar_request(request);
    return water_lidar_result_dict(bindings::without_python_lock(
        [&] { return vulkan::run_homogeneous_water_lidar(context, spirv_path, parsed); }));
}

void bind_homogeneous_water_lidar(py::module_& m) {
    m.def("_debug_homogeneous_water_lidar_vulkan", &debug_homogeneous_water_lidar, py::arg("context"),
          py::arg("spirv_path"), py::arg("request"),
          "Evaluates the closed-form homogeneous-water LiDAR returns of one request dict on the device.");
}

const NativeModelBindingRegistrar homogeneous_water_lidar_registrar("integrator.homogeneous_water_lidar",
                                                                    &bind_homogeneous_water_lidar);

}  // namespace
}  // namespace orvik::integrator
