/*
 * Evaluates the water LiDAR model once on the calling thread and returns its result together with
 * an execution record that holds the measured time.
 */
#include "backends/cpu/transport/homogeneous_water_lidar.h"

#include "core/runtime/stopwatch.h"
#include "models/water_lidar_returns.h"

#include <chrono>

namespace orvik::embree {

namespace {
constexpr std::uint8_t kLidarWaveformWorkflow = 15;
}  // namespace

integrator::HomogeneousWaterLidarRun run_homogeneous_water_lidar(
    const integrator::HomogeneousWaterLidarRequest& request) {
    const auto start = std::chrono::steady_clock::now();
    integrator::HomogeneousWaterLidarRun run;
    run.result = integrator::evaluate_water_lidar_returns(request);
    // Taken before the record is filled in, so the time covers the evaluation alone.
    const double seconds = seconds_since(start);
    run.execution.workflow = kLidarWaveformWorkflow;
    run.execution.executor = "embree.cpp.homogeneous_water_lidar";
    run.execution.native = true;
    run.execution.pipeline_create_jit_seconds = 0.0;
    run.execution.dispatch_seconds = seconds;
    return run;
}

}  // namespace orvik::embree
