/*
 * Runs the closed-form water LiDAR evaluation on the calling thread, times it and records how it
 * was executed. The Python entry point parses a dict into a request, passes it to that runner and
 * converts the run back into a dict.
 */
#include "backends/cpu/homogeneous_water_lidar.h"

#include "core/native_model_registry.h"
#include "models/water_lidar_returns.h"

#include <chrono>

namespace py = pybind11;

namespace orvik::embree {

namespace {
constexpr std::uint8_t kLidarWaveformWorkflow = 15;
}  // namespace

integrator::HomogeneousWaterLidarRun run_homogeneous_water_lidar(const integrator::HomogeneousWaterLidarRequest& request) {
    // A steady clock keeps the measured time free of system clock adjustments.
    const auto start = std::chrono::steady_clock::now();
    integrator::HomogeneousWaterLidarRun run;
    run.result = integrator::evaluate_water_lidar_returns(request);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    run.execution.workflow = kLidarWaveformWorkflow;
    run.execution.executor = "embree.cpp.homogeneous_water_lidar";
    run.execution.native = true;
    run.execution.pipeline_create_jit_seconds = 0.0;
    // Whole nanoseconds become seconds: 2,500,000 ns gives 0.0025.
    run.execution.dispatch_seconds =
        static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count()) / 1e9;
    return run;
}

py::dict debug_homogeneous_water_lidar(const py::dict& request) {
    return integrator::water_lidar_result_dict(run_homogeneous_water_lidar(integrator::parse_water_lidar_request(request)));
}

}  // namespace orvik::embree

namespace orvik::integrator {

void bind_homogeneous_water_lidar(py::module_& m) {
    m.def("_debug_homogeneous_water_lidar_embree", &embree::debug_homogeneous_water_lidar,
          "Evaluates the closed-form homogeneous-water LiDAR returns of one request dict.");
}

}  // namespace orvik::integrator

namespace {
// Its construction during static initialisation passes the binding function on under the model's
// name, so it must stay although no code here refers to it.
const orvik::NativeModelBindingRegistrar registrar("integrator.homogeneous_water_lidar",
                                                   &orvik::integrator::bind_homogeneous_water_lidar);
}  // namespace
