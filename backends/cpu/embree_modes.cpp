/*
 * Runs the checks in front of the optical, four-component and LiDAR kernels and then calls the
 * kernel with the scene's tables and tracer. The overloads that take single values only pack them
 * into a request and call the request form, so each mode's checks exist once. The BRF entry goes
 * through run_optical_backward for each direction and so repeats those checks on every render. The
 * order of the checks decides which error is reported when several apply.
 */
#include "backends/cpu/embree_modes.h"

#include "backends/cpu/depth_override.h"
#include "backends/cpu/field_program_prologue.h"
#include "backends/cpu/scene_field_program.h"

#include "core/checked_size.h"

#include <algorithm>
#include <stdexcept>
#include <string>

namespace orvik::embree {

void run_optical_backward(OpticalBackwardResult& result, const EmbreeSceneManager& scene,
                          const BackwardImageRequest& request, const ProgressCallback& progress,
                          const OpticalImageAllocator& allocate) {
    check(request);
    const backend::FieldProgramSelection selection =
        select_cpu_field_program(scene, StateFieldKindRaise::when_published);
    scene.require_built();
    // The request is const, so the depth override is written to a copy and the caller's max_depth
    // stays as given.
    BackwardImageRequest run = request;
    run.max_depth = apply_max_depth_override(request.max_depth, kBackwardDepthEcho);
    run_backward_image(run, scene.tables(), scene.tracer(), selection, progress, result, allocate);
}

void run_optical_backward(OpticalBackwardResult& result, const EmbreeSceneManager& scene, int32_t spp,
                          int32_t max_depth, int32_t rr_depth, int32_t num_threads, const ProgressCallback& progress,
                          const OpticalOutputSelection& outputs) {
    run_optical_backward(result, scene, BackwardImageRequest{spp, max_depth, rr_depth, num_threads, outputs}, progress);
}

void run_four_component(FourComponentResult& result, const EmbreeSceneManager& scene,
                        const FourComponentRequest& request) {
    // Fetched ahead of require_built because start_four_component and the instance id check both
    // read it.
    const SceneTables tables = scene.tables();
    start_four_component(result, tables);
    scene.require_built();
    check_optional_instance_id("terrain_instance_id", request.terrain_instance_id, tables.instance_count);
    if (request.num_threads < 0) {
        throw std::invalid_argument("num_threads must not be negative (0: one per hardware thread)");
    }
    // A negative width or height counts as zero, since converting it to uint64_t directly would
    // wrap to a huge value. Each factor is widened before multiplying: 65536 by 65536 pixels is
    // 4294967296, already too large for int32_t before the factor for the classes.
    check_native_device_indexing(static_cast<uint64_t>(std::max(tables.sensor.width, 0)) *
                                     static_cast<uint64_t>(std::max(tables.sensor.height, 0)) * kFourComponentClasses,
                                 "four-component fraction element count");
    // Not a recursion: with the request first and a tracer among the arguments, this picks the
    // kernel of four_component_pixel.h.
    run_four_component(request, tables, scene.tracer(), result);
}

void run_four_component(FourComponentResult& result, const EmbreeSceneManager& scene, int32_t num_samples,
                        int32_t terrain_instance_id, int32_t num_threads) {
    run_four_component(result, scene, FourComponentRequest{num_samples, terrain_instance_id, num_threads});
}

LidarResult run_lidar(const EmbreeSceneManager& scene, const LidarRequest& request, const ProgressCallback& progress) {
    // Comes before check(request), so a null timeline gets this message whatever else is wrong
    // with the request.
    if (request.pulse_times == nullptr) throw std::invalid_argument("Embree LiDAR requires a pulse timeline");
    check(request);
    const backend::FieldProgramSelection selection = select_cpu_field_program(scene, StateFieldKindRaise::no);
    scene.require_built();
    // Channels past the scene's bands would read no spectral values.
    if (request.num_wavelengths > scene.num_bands()) {
        // Equality is allowed: on a scene with 4 bands, 4 wavelengths pass and 5 throw.
        throw std::invalid_argument("LiDAR num_wavelengths (" + std::to_string(request.num_wavelengths) +
                                    ") exceeds the scene's band count (" + std::to_string(scene.num_bands()) + ")");
    }
    return run_lidar(request, scene.tables(), scene.tracer(), selection, progress);
}

LidarResult run_lidar(const EmbreeSceneManager& scene, const float* pulse_origins, const float* pulse_directions,
                      const double* pulse_times, std::int32_t num_pulses, float beam_half_angle_rad,
                      std::int32_t beam_samples_per_dim, float pulse_energy, float sensor_area, float range_resolution,
                      float min_range, float max_range, std::int32_t num_wavelengths, float pulse_fwhm_ns,
                      float peak_threshold, std::int32_t max_returns_per_pulse, bool direct_mode,
                      std::int32_t num_threads, const ProgressCallback& progress) {
    // The fields are filled by position, and many neighbours share a type, so a swapped pair would
    // still compile. Only the pointers are copied; the pulse arrays must stay alive until the run
    // returns.
    const LidarRequest request{
        pulse_origins, pulse_directions, pulse_times,           num_pulses,  beam_half_angle_rad, beam_samples_per_dim,
        pulse_energy,  sensor_area,      range_resolution,      min_range,   max_range,           num_wavelengths,
        pulse_fwhm_ns, peak_threshold,   max_returns_per_pulse, direct_mode, num_threads};
    return run_lidar(scene, request, progress);
}

void run_optical_brf(BrfResult& result, EmbreeSceneManager& scene, const BrfRequest& request,
                     const ProgressCallback& progress) {
    // Each direction's sensor is set on this scene, so the run reads the
    // manager that the driver sees as a description.
    run_optical_brf(result, scene, request, progress,
                    [&scene](OpticalBackwardResult& run, const SceneDescription&, int32_t spp, int32_t depth) {
                        // The inner render gets an empty progress callback, as the caller's
                        // callback goes to the BRF driver. The depth passed here is still subject
                        // to the ORVIK_MAX_DEPTH override inside run_optical_backward.
                        run_optical_backward(run, scene, spp, depth, kBrfRouletteDepth, 0, {},
                                             OpticalOutputSelection{});
                    });
}

}  // namespace orvik::embree
