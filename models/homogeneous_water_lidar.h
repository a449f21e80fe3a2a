// The homogeneous-water LiDAR diagnostic's host side, shared by every module:
// the defaults of the 108-byte request record and the record of a backend run.
#pragma once

#include "models/water_lidar_records.h"

#include <cstdint>
#include <string>

namespace orvik::integrator {

// How a backend evaluated the diagnostic. Timings in seconds; -1 means not
// reported.
struct WaterLidarExecution {
    std::uint8_t workflow = 0;  // native workflow code (15: lidar_waveform)
    std::string executor;
    bool native = false;
    double pipeline_create_jit_seconds = -1.0;
    double dispatch_seconds = -1.0;
};

// What a backend runner returns.
struct HomogeneousWaterLidarRun {
    HomogeneousWaterLidarResult result{};
    WaterLidarExecution execution;
};

// The phase function a request names by default: 0 (isotropic) for a
// scattering medium, -1 (none) otherwise.
std::int32_t default_water_lidar_phase_function(float scattering);

// The request record of an empty request: flags carry bit 0 (evaluate) only,
// and the phase function follows the default scattering of 0.
HomogeneousWaterLidarRequest water_lidar_request_defaults();

}  // namespace orvik::integrator
