/*
 * Puts each CPU simulation mode in front of its kernel: the request is checked, a field program is
 * selected where the mode uses one, the scene is required to be built, and then its tables and
 * tracer go to the kernel. The order of these steps differs between modes and decides which error
 * a caller sees first when several apply. Changes such as a depth override or unit vectors are
 * made on a copy, so the caller's request stays as given. Several modes also hold a query pin on
 * the scene while the kernel runs.
 */
#include "backends/cpu/transport/embree_modes.h"

#include "backends/cpu/runtime/depth_override.h"
#include "backends/cpu/transport/energy_balance_transport.h"
#include "backends/cpu/scene/field_program_prologue.h"
#include "backends/cpu/scene/scene_shading_views.h"
#include "backends/cpu/transport/optical_flux.h"
#include "backends/cpu/transport/optical_forward.h"
#include "backends/cpu/processes/radiation_field_process.h"
#include "backends/cpu/scene/scene_field_program.h"
#include "backends/cpu/transport/turbid_leaf_rrt.h"

#include "core/checked_size.h"

#include <algorithm>
#include <stdexcept>
#include <string>

namespace orvik::embree {

// Every mode runs the scene's settings check (SceneDescription::check_settings)
// itself, after the refusals its own contract orders first and before its
// kernels read the scene.

void run_optical_backward(OpticalBackwardResult& result, const EmbreeSceneManager& scene,
                          const BackwardImageRequest& request, const ProgressCallback& progress,
                          const OpticalImageAllocator& allocate) {
    check(request);
    const backend::FieldProgramSelection selection =
        select_cpu_field_program(scene, StateFieldKindRaise::when_published);
    scene.require_built();
    scene.check_settings();
    // The request is const, so the depth override goes into a copy. check has already seen the
    // caller's own values, so an override cannot rescue a request that it refuses.
    BackwardImageRequest run = request;
    run.max_depth = apply_max_depth_override(request.max_depth, kBackwardDepthEcho);
    // The RunSceneTables temporary lives until the end of this full expression, which spans the
    // whole kernel call. Keep it inside the call: a reference into it stored beforehand could
    // outlive it. The other modes below rely on the same lifetime.
    run_backward_image(run, RunSceneTables(scene.tables()).tables(), scene.tracer(), selection, progress, result,
                       allocate);
}

void run_optical_backward(OpticalBackwardResult& result, const EmbreeSceneManager& scene, int32_t spp,
                          int32_t max_depth, int32_t rr_depth, int32_t num_threads, const ProgressCallback& progress,
                          const OpticalOutputSelection& outputs) {
    // No allocator is passed, so the image goes into the result's own storage.
    run_optical_backward(result, scene, BackwardImageRequest{spp, max_depth, rr_depth, num_threads, outputs}, progress);
}

void run_four_component(FourComponentResult& result, const EmbreeSceneManager& scene,
                        const FourComponentRequest& request) {
    const SceneTables tables = scene.tables();
    // Filling the record comes before the built check and the request's checks, so a caller that
    // catches one of their errors still holds a started record.
    start_four_component(result, tables);
    scene.require_built();
    check(request);
    check_optional_instance_id("terrain_instance_id", request.terrain_instance_id, tables.instance_count);
    if (request.num_threads < 0) {
        throw std::invalid_argument("num_threads must not be negative (0: one per hardware thread)");
    }
    check_four_component_sensor(tables.sensor);
    // Sizes are clamped at 0 before the cast, because a width of -1 would otherwise become 2^64 -
    // 1. The product is formed in 64 bits: 65536 x 65536 pixels are already 4294967296, which a
    // 32-bit count would wrap to 0 and let pass.
    check_native_device_indexing(static_cast<uint64_t>(std::max(tables.sensor.width, 0)) *
                                     static_cast<uint64_t>(std::max(tables.sensor.height, 0)) * kFourComponentClasses,
                                 "four-component fraction element count");
    scene.check_settings();
    run_four_component(request, RunSceneTables(tables).tables(), scene.tracer(), result);
}

void run_four_component(FourComponentResult& result, const EmbreeSceneManager& scene, int32_t num_samples,
                        int32_t terrain_instance_id, int32_t num_threads) {
    run_four_component(result, scene, FourComponentRequest{num_samples, terrain_instance_id, num_threads});
}

LidarResult run_lidar(const EmbreeSceneManager& scene, const LidarRequest& request, const ProgressCallback& progress) {
    if (request.pulse_times == nullptr) throw std::invalid_argument("Embree LiDAR requires a pulse timeline");
    bool directions_unit = false;
    // check also reports through directions_unit whether the directions are already unit vectors,
    // which with_unit_directions needs below.
    check(request, directions_unit);
    const backend::FieldProgramSelection selection = select_cpu_field_program(scene, StateFieldKindRaise::no);
    scene.require_built();
    check_lidar_wavelength_count(request.num_wavelengths, scene.num_bands());
    scene.check_settings();
    // Backing storage for normalized directions. The request passed to the kernel may point into
    // it, so it has to be declared outside the call and stay alive until the kernel returns.
    std::vector<float> directions;
    return run_lidar(with_unit_directions(request, directions, directions_unit),
                     RunSceneTables(scene.tables()).tables(), scene.tracer(), selection, progress);
}

LidarResult run_lidar(const EmbreeSceneManager& scene, const float* pulse_origins, const float* pulse_directions,
                      const double* pulse_times, std::int32_t num_pulses, float beam_half_angle_rad,
                      std::int32_t beam_samples_per_dim, float pulse_energy, float sensor_area, float range_resolution,
                      float min_range, float max_range, std::int32_t num_wavelengths, float pulse_fwhm_ns,
                      float peak_threshold, std::int32_t max_returns_per_pulse, bool direct_mode,
                      std::int32_t num_threads, const ProgressCallback& progress) {
    // Filled by position, so this list has to follow the field order of LidarRequest. Many
    // neighbours share the type float, and a swap among them would compile without complaint.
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
                        // The inner run gets an empty progress callback because the driver reports
                        // after each direction. It goes through the full entry point, so the
                        // checks and the ORVIK_MAX_DEPTH override apply again for each direction.
                        run_optical_backward(run, scene, spp, depth, kBrfRouletteDepth, 0, {},
                                             OpticalOutputSelection{});
                    });
}

void run_optical_forward(OpticalForwardResult& result, const EmbreeSceneManager& scene,
                         const ForwardPhotonRequest& request, const ProgressCallback& progress) {
    const backend::FieldProgramSelection selection = select_cpu_field_program(scene, StateFieldKindRaise::no);
    const SceneTables tables = scene.tables();
    // The caller's own request is checked, before the depth is overridden and the directions are
    // replaced by unit vectors in the copy.
    check(request, tables);
    ForwardPhotonRequest run = request;
    run.max_depth = apply_max_depth_override(request.max_depth, "[CPU fwd] ORVIK_MAX_DEPTH=%d\n");
    run.brf_directions = unit_brf_directions(request);
    scene.require_built();
    check_optional_instance_id("terrain_instance_id", request.terrain_instance_id, scene.num_instances());
    scene.check_settings();
    // Taken once the checks have passed and held to the end of the function, so the pin covers the
    // whole kernel run and is also released when the kernel throws.
    const SceneDescription::QueryPin pin(scene);
    run_optical_forward(run, RunSceneTables(tables).tables(), scene.tracer(), selection, progress, result);
}

void run_optical_flux(FluxResult& result, const EmbreeSceneManager& scene, const FluxPhotonRequest& request,
                      const ProgressCallback& progress) {
    const backend::FieldProgramSelection selection = select_cpu_field_program(scene, StateFieldKindRaise::no);
    check(request);
    FluxPhotonRequest run = request;
    run.max_depth = apply_max_depth_override(request.max_depth, "[CPU flux] ORVIK_MAX_DEPTH=%d\n");
    const SceneTables tables = scene.tables();
    // The second check needs the scene's tables. Like the first it reads the caller's request, not
    // the copy with the overridden depth.
    check(request, tables);
    scene.require_built();
    scene.check_settings();
    const SceneDescription::QueryPin pin(scene);
    run_optical_flux(run, RunSceneTables(tables).tables(), scene.tracer(), selection, progress, result);
}

MultibandEnergyBalanceResult run_energy_balance(const EmbreeSceneManager& scene, const EnergyBalanceRequest& request) {
    check(request, scene);
    // Every query needs the Embree scenes; a scene without primitives has
    // nothing to query.
    if (scene.n_primitives() > 0) scene.require_built();
    scene.check_settings();
    const SceneDescription::QueryPin pin(scene);
    // The result is produced before the pin, a local, is destroyed, so the scene stays pinned for
    // the whole computation.
    return run_energy_balance(request, RunSceneTables(scene.tables()).tables(), scene.tracer());
}

MultibandEnergyBalanceResult run_radiation_field_process(const EmbreeSceneManager& scene,
                                                         const RadiationFieldRequest& request) {
    check(request, scene);
    const backend::FieldProgramSelection selection = select_cpu_field_program(scene, StateFieldKindRaise::no);
    // With no primitives or no bands the built check is skipped, so an unbuilt scene is accepted
    // for such an empty request. The settings check still runs.
    if (scene.n_primitives() > 0 && request.n_bands > 0) scene.require_built();
    scene.check_settings();
    const SceneDescription::QueryPin pin(scene);
    return run_radiation_field_process(request, RunSceneTables(scene.tables()).tables(), scene.tracer(), selection);
}

TurbidLeafRrtResult run_turbid_leaf_rrt(const EmbreeSceneManager& scene, const TurbidLeafRrtRequest& request) {
    check(request, scene);
    if (request.n > 0 && request.n_bands > 0) scene.require_built();
    scene.check_settings();
    // Storage for the normalized leaf normals, kept outside the block because the request handed
    // to the kernel may point into it.
    std::vector<float> normals;
    TurbidLeafRrtResult result;
    {
        // The block ends the pin as soon as the kernel is done, so the program selection below
        // runs without it.
        const SceneDescription::QueryPin pin(scene);
        result = run_turbid_leaf_rrt(with_unit_normals(request, normals), RunSceneTables(scene.tables()).tables(),
                                     scene.tracer());
    }
    // A mismatch thrown here comes after the tracing, and the finished result is lost with it,
    // since it is still a local.
    const backend::FieldProgramSelection selection =
        select_cpu_field_program(scene, StateFieldKindRaise::no, CpuProgramKind::turbid);
    result.execution = native_execution_record(kNativeBackendEmbree, kNativeWorkflowRadiationFieldProcess,
                                               kTurbidLeafRrtExecutor, &selection);
    return result;
}

}  // namespace orvik::embree
