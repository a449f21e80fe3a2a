// The CPU modes on an EmbreeSceneManager: each entry runs its mode's checks,
// the field-program gate and the built check in the mode's order, pins the
// scene, then hands the scene's tables and tracer to the mode's kernel. The
// kernels themselves never see the scene manager.
#pragma once

#include "backends/cpu/transport/backward/backward_image.h"
#include "backends/cpu/scene/embree_scene_manager.h"
#include "backends/cpu/transport/four_component_pixel.h"
#include "backends/cpu/transport/lidar_pulses.h"
#include "backends/cpu/transport/backward/optical_brf.h"
#include "core/energy_balance_records.h"
#include "core/flux_result.h"
#include "core/optical_forward_result.h"
#include "core/requests/energy_balance.h"
#include "core/requests/flux_photon.h"
#include "core/requests/forward_photon.h"
#include "core/requests/four_component.h"
#include "core/requests/radiation_field.h"
#include "core/requests/turbid_leaf_rrt.h"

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

// simulate_forward_cpu (optical_forward.h). Order: field-program gate,
// check(ForwardPhotonRequest, SceneTables) of the caller's arguments,
// ORVIK_MAX_DEPTH override ("[CPU fwd]" echo), std::runtime_error "Embree:
// build the scene before tracing rays", the terrain instance id; then the
// run, with the unit vectors of the BRF directions.
void run_optical_forward(OpticalForwardResult& result, const EmbreeSceneManager& scene,
                         const ForwardPhotonRequest& request, const ProgressCallback& progress);

// simulate_flux_cpu (optical_flux.h). Order: field-program gate,
// check(FluxPhotonRequest), ORVIK_MAX_DEPTH override ("[CPU flux]" echo),
// check(FluxPhotonRequest, SceneTables), the built check; then the run.
// Every error is thrown before a tally exists.
void run_optical_flux(FluxResult& result, const EmbreeSceneManager& scene, const FluxPhotonRequest& request,
                      const ProgressCallback& progress);

// The single-band energy-balance transport (energy_balance_transport.h):
// check(EnergyBalanceRequest, scene), then, when the scene has primitives,
// the built check. No field program and no execution record.
MultibandEnergyBalanceResult run_energy_balance(const EmbreeSceneManager& scene, const EnergyBalanceRequest& request);

// The multiband radiation-field process (radiation_field_process.h):
// check(RadiationFieldRequest, scene), the field-program gate, then, when
// there are primitives and bands, the built check.
MultibandEnergyBalanceResult run_radiation_field_process(const EmbreeSceneManager& scene,
                                                         const RadiationFieldRequest& request);

// The leaf reverse transfer in optical turbid media (turbid_leaf_rrt.h):
// check(TurbidLeafRrtRequest, scene), the built check when there are samples
// and bands, the run, then the selection of the scene's "turbid" program
// (its mismatch error) for the execution record: a run is traced before
// its program is asked for.
TurbidLeafRrtResult run_turbid_leaf_rrt(const EmbreeSceneManager& scene, const TurbidLeafRrtRequest& request);

}  // namespace orvik::embree
