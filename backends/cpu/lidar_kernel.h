// The CPU LiDAR mode on an EmbreeSceneManager: the request's checks and the
// field-program gate, then the kernel of lidar_pulses.h.
#pragma once

#include "backends/cpu/embree_scene_manager.h"
#include "backends/cpu/lidar_pulses.h"

#include <cstdint>

namespace orvik::embree {

// Runs a LiDAR acquisition over a built scene (lidar_pulses.h) and returns
// its result. Throws std::invalid_argument "Embree LiDAR requires a pulse
// timeline" for null pulse_times, the request's checks (core/lidar_result.h),
// then the field-program mismatch errors and std::runtime_error "Embree:
// build the scene before tracing rays".
LidarResult run_lidar(const EmbreeSceneManager& scene, const LidarRequest& request, const ProgressCallback& progress);

// As above with the request's fields given one by one.
LidarResult run_lidar(const EmbreeSceneManager& scene, const float* pulse_origins, const float* pulse_directions,
                      const double* pulse_times, std::int32_t num_pulses, float beam_half_angle_rad,
                      std::int32_t beam_samples_per_dim, float pulse_energy, float sensor_area, float range_resolution,
                      float min_range, float max_range, std::int32_t num_wavelengths, float pulse_fwhm_ns,
                      float peak_threshold, std::int32_t max_returns_per_pulse, bool direct_mode,
                      std::int32_t num_threads, const ProgressCallback& progress);

}  // namespace orvik::embree
