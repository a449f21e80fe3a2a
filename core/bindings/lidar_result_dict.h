// The Python form of a LiDAR result: the result dictionary and its
// "_transient_timeline" summary, the same in every module.
#pragma once

#include "core/lidar_result.h"

#include <pybind11/pybind11.h>

#include <cstdint>

namespace orvik::bindings {

// The timeline summary as a dict: "num_returns", "min_emission_seconds",
// "max_emission_seconds", "min_arrival_seconds", "max_arrival_seconds" (s)
// and "identity_xor" (64-bit int). Needs the GIL.
pybind11::dict make_lidar_timeline_summary(const TransientTimelineSummary& summary);

// The result dictionary, keys in order: "waveform" (float32 [num_pulses,
// num_bins, num_wavelengths]; [0, num_bins, num_wavelengths] when the run
// recorded none, as in direct mode), "points" (float32 [num_returns, 8],
// [0, 8] without returns), "num_bins", "num_returns", "_transient_timeline"
// and "_execution". Arrays are fresh copies. Throws std::runtime_error when
// the result's buffers do not match its counts. Needs the GIL.
pybind11::dict make_lidar_result_dict(const LidarResult& result, std::int32_t num_pulses, std::int32_t num_wavelengths);

// As above, the waveform and points arrays taking over the result's storage
// instead of copies of it (a large waveform or point cloud is then held
// once).
pybind11::dict make_lidar_result_dict(LidarResult&& result, std::int32_t num_pulses, std::int32_t num_wavelengths);

}  // namespace orvik::bindings
