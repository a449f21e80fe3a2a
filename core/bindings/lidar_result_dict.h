// The Python form of a LiDAR result: the result dictionary and its
// "_transient_timeline" summary, the same in every module.
#pragma once

#include "core/bindings/checked_array.h"
#include "core/lidar_result.h"

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>

namespace orvik::bindings {

using LidarFloatArray = CheckedArray<float, pybind11::array::c_style | pybind11::array::forcecast>;
using LidarTimeArray = CheckedArray<double, pybind11::array::c_style | pybind11::array::forcecast>;

// The request of a LiDAR method over its pulse arrays, which it borrows, and
// settings (num_threads 0). Throws the std::invalid_argument of
// check_array_dimensions for origins or directions that are not flat,
// then those of check_lidar_pulse_arrays (times that are not flat match no
// count).
LidarRequest make_lidar_request(const LidarFloatArray& pulse_origins, const LidarFloatArray& pulse_directions,
                                const LidarTimeArray& pulse_times, std::int32_t num_pulses, float beam_half_angle_rad,
                                std::int32_t beam_samples_per_dim, float pulse_energy, float sensor_area,
                                float range_resolution, float min_range, float max_range, std::int32_t num_wavelengths,
                                float pulse_fwhm_ns, float peak_threshold, std::int32_t max_returns_per_pulse,
                                bool direct_mode);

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
