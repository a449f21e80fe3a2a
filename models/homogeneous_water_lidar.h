// The homogeneous-water LiDAR diagnostic's host side, shared by every module:
// the request dict becomes the 108-byte request record, and a backend run
// (the record of results plus how it ran) becomes the result dict.
#pragma once

#include "models/water_lidar_records.h"

#include <pybind11/pybind11.h>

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

// request[key] as a 32-bit float, or fallback when absent; the binding
// layer's cast error when present but not a number (None included).
float request_float(const pybind11::dict& request, const char* key, float fallback);

// request[key] as a 32-bit int, or fallback when absent; cast errors as above.
std::int32_t request_int(const pybind11::dict& request, const char* key, std::int32_t fallback);

// request[key] as a bool; false when absent or None.
bool request_bool(const pybind11::dict& request, const char* key);

// The request record: absent keys take their defaults, unknown keys are
// ignored; flags carry bit 0 and the bits of the four boolean keys.
HomogeneousWaterLidarRequest parse_water_lidar_request(const pybind11::dict& request);

// The result dict: the seven values, "status", "valid", the three bins, this
// module's "backend" word, "workflow" "_homogeneous_water_lidar_debug", the
// run's "executor" and "native", and its two timings in seconds.
pybind11::dict water_lidar_result_dict(const HomogeneousWaterLidarRun& run);

}  // namespace orvik::integrator
