// The CPU LiDAR kernel: discrete-return point clouds from the first hit of
// each pulse (direct mode) and full waveforms sampled over the beam
// footprint, turned into points by peak detection (waveform mode).
//
// Workers claim pulses from one atomic counter and write only the slots of
// the pulses they claimed; rows are gathered in pulse order afterwards, so
// the result does not depend on the number of workers or on scheduling.
//
// Sub-rays see surfaces only: the scene manager holds no optical turbid
// media yet, so transmittance is 1 and there is no volume echo. The echo
// numerics for media are in models/lidar_waveform_returns.h.
#pragma once

#include "backends/cpu/embree_scene_manager.h"
#include "backends/cpu/shading/material_tables.h"
#include "core/lidar_result.h"
#include "core/progress_callback.h"
#include "core/vec3.h"

#include <cstdint>
#include <span>
#include <vector>

namespace orvik::embree {

// What one beam sub-ray met: the first surface, if any, and its distance
// from the origin in metres.
struct LidarBeamTrace {
    bool hit = false;
    ClosestHit closest;
    float distance_m = 0.0f;
};

// Returns the LiDAR reflectance (per steradian, incidence cosine included) of
// a hit for band `band` seen along unit direction d: with c = |d . shading
// normal|, reflectance x c / pi for "surface.lambertian", the hit side's
// reflectance x c / pi for "surface.diffuse_transmitter", rho0 x c / pi for
// "surface.rpv"; 0 for "surface.water", for any other material, for a
// material outside the table, an invalid closure or c = 0.
float lidar_surface_reflectance(const MaterialTablesView& view, std::span<const SceneMaterial> materials,
                                const ClosestHit& hit, Vec3f d, std::int32_t band);

// Returns the first surface along direction d (unit) from origin.
LidarBeamTrace trace_lidar_beam_sample(const EmbreeSceneManager& scene, Vec3f origin, Vec3f d);

// Runs a LiDAR acquisition over a built scene and returns its result.
// Pulses are read as 3 x num_pulses floats of origins and directions and
// num_pulses emission times (s). num_threads <= 0 means one worker per
// hardware thread; progress, when set, is called once at the end with
// (num_pulses, num_pulses, elapsed ms). Prints "LiDAR (CPU): %d pulses, %d
// beam samples, %s mode, %d threads". Throws std::invalid_argument "Embree
// LiDAR requires a pulse timeline" for null pulse_times, the timeline
// errors for no pulse or a non-finite time, the run-parameter errors of
// check_lidar_run_parameters, then the field-program mismatch errors and
// std::runtime_error "Embree: build the scene before tracing rays".
LidarResult run_lidar(const EmbreeSceneManager& scene, const float* pulse_origins, const float* pulse_directions,
                      const double* pulse_times, std::int32_t num_pulses, float beam_half_angle_rad,
                      std::int32_t beam_samples_per_dim, float pulse_energy, float sensor_area,
                      float range_resolution, float min_range, float max_range, std::int32_t num_wavelengths,
                      float pulse_fwhm_ns, float peak_threshold, std::int32_t max_returns_per_pulse,
                      bool direct_mode, std::int32_t num_threads, const ProgressCallback& progress);

}  // namespace orvik::embree
