// The homogeneous-water LiDAR diagnostic's Python side, shared by every
// module: the request dict becomes the 108-byte request record, and a backend
// run (the record of results plus how it ran) becomes the result dict.
#pragma once

#include "models/homogeneous_water_lidar.h"

#include <pybind11/pybind11.h>

namespace orvik::integrator {

// The request record: absent keys take their defaults
// (water_lidar_request_defaults), unknown keys are ignored; flags carry bit 0
// and the bits of the four boolean keys. A number key present but not a
// number (None included) is the binding layer's cast error; a boolean key
// holding None leaves its flag clear.
HomogeneousWaterLidarRequest parse_water_lidar_request(const pybind11::dict& request);

// The result dict: the seven values, "status", "valid", the three bins, this
// module's "backend" word, "workflow" "_homogeneous_water_lidar_debug", the
// run's "executor" and "native", and its two timings in seconds.
pybind11::dict water_lidar_result_dict(const HomogeneousWaterLidarRun& run);

}  // namespace orvik::integrator
