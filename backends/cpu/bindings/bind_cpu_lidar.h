// simulate_lidar_cpu: the LiDAR simulation function of _trace_cpu.
#pragma once

#include "backends/cpu/scene/embree_scene_manager.h"
#include "core/bindings/checked_array.h"
#include "core/bindings/lidar_result_dict.h"

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>

namespace orvik::bindings {

// Checks the pulse arrays, runs the CPU LiDAR kernel on default_thread_count()
// workers and returns the LiDAR result dictionary (waveform, points,
// num_bins, num_returns, _transient_timeline, _execution). Throws
// std::invalid_argument for arrays that are not flat or do not match
// num_pulses, and the kernel's errors.
pybind11::dict simulate_lidar_cpu(const embree::EmbreeSceneManager& scene, const LidarFloatArray& pulse_origins,
                                  const LidarFloatArray& pulse_directions, const LidarTimeArray& pulse_times,
                                  std::int32_t num_pulses, float beam_half_angle_rad, std::int32_t beam_samples_per_dim,
                                  float pulse_energy, float sensor_area, float range_resolution, float min_range,
                                  float max_range, std::int32_t num_wavelengths, float pulse_fwhm_ns,
                                  float peak_threshold, std::int32_t max_returns_per_pulse, bool direct_mode);

// Registers simulate_lidar_cpu on the module.
void bind_cpu_lidar_functions(pybind11::module_& m);

}  // namespace orvik::bindings
