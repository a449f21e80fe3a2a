// The CPU modes on an EmbreeSceneManager: each entry runs its mode's checks,
// the field-program gate and the built check in the mode's order, then hands
// the scene's tables and tracer to the mode's kernel. The kernels themselves
// never see the scene manager.
#pragma once

#include "backends/cpu/backward_image.h"
#include "backends/cpu/embree_scene_manager.h"
#include "backends/cpu/four_component_pixel.h"
#include "backends/cpu/lidar_pulses.h"
#include "backends/cpu/optical_brf.h"
#include "core/requests/four_component.h"

#include <cstdint>

namespace orvik::embree {

// simulate_cpu: renders the scene's sensor image (backward_image.h). A positive
// ORVIK_MAX_DEPTH replaces request.max_depth. Throws, before any ray:
// std::invalid_argument "spp must be positive"; the field-program mismatch
// (std::runtime_error); std::runtime_error "Embree: build the scene before
// tracing rays" for an unbuilt scene; the request's checks against the
// scene (core/requests/backward_image.h).
void run_optical_backward(OpticalBackwardResult& result, const EmbreeSceneManager& scene,
                          const BackwardImageRequest& request, const ProgressCallback& progress,
                          const OpticalImageAllocator& allocate = {});

// As above with the request's fields given one by one.
void run_optical_backward(OpticalBackwardResult& result, const EmbreeSceneManager& scene, int32_t spp,
                          int32_t max_depth, int32_t rr_depth, int32_t num_threads, const ProgressCallback& progress,
                          const OpticalOutputSelection& outputs);

// Four-component imager: every pixel of an orthographic view classified as
// sunlit soil, sunlit leaf, shaded soil or shaded leaf from jittered rays.
// Fills result (start_four_component, then run_four_component of
// four_component_pixel.h). Throws std::runtime_error "Embree: build the scene
// before tracing rays" on an unbuilt scene once the record is filled, before
// anything is traced.
void run_four_component(FourComponentResult& result, const EmbreeSceneManager& scene,
                        const FourComponentRequest& request);

// As above with the request's fields given one by one.
void run_four_component(FourComponentResult& result, const EmbreeSceneManager& scene, int32_t num_samples,
                        int32_t terrain_instance_id, int32_t num_threads);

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

// BRF (optical_brf.h) with each direction rendered by run_optical_backward.
void run_optical_brf(BrfResult& result, EmbreeSceneManager& scene, const BrfRequest& request,
                     const ProgressCallback& progress);

}  // namespace orvik::embree
