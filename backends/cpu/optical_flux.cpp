/*
 * Traces sun and sky photons through a mesh scene and tallies the power crossing each grid column,
 * downwards and upwards, per band. All checks run first, so a rejected call has allocated no tally
 * and printed no run line. Each worker then adds to arrays of its own, which need no locks, while
 * run_photon_chunks hands out the photon indices. Only after the last chunk is the result replaced
 * and the worker arrays summed into it, so a failure while tracing leaves the caller's previous
 * result in place.
 */
#include "backends/cpu/optical_flux.h"

#include "backends/cpu/depth_override.h"
#include "backends/cpu/kernel_results.h"
#include "backends/cpu/scene_field_program.h"
#include "backends/cpu/flux_photon.h"
#include "backends/cpu/photon_chunks.h"
#include "core/photon_grid.h"

#include <chrono>
#include <stdexcept>
#include <cstdio>

namespace orvik::embree {

void run_optical_flux(FluxResult& result, const EmbreeSceneManager& scene, int32_t nx, int32_t ny,
                      int64_t num_photons, int32_t num_bands, float prob_sun, int32_t max_bounces, int32_t max_depth,
                      int32_t rr_depth, int32_t num_threads, const ProgressCallback& progress, bool decompose) {
    // 1-6. Gate, checks and the depth override between them.
    const SceneFieldProgramInputs gate(scene);
    // Kept until the end of the run, because the execution record written after tracing has to
    // name this selection.
    const backend::FieldProgramSelection selection =
        run_cpu_field_program_prologue(gate.view(), StateFieldKindRaise::no);
    check_irradiance_map_request(nx, ny, num_bands, num_photons);
    max_depth = apply_max_depth_override(max_depth, "[CPU flux] ORVIK_MAX_DEPTH=%d\n");
    const PhotonGridExtent extent = photon_grid_extent(scene.repetition(), scene.sensor());
    check_irradiance_map_scene(extent, prob_sun, num_bands, scene.num_bands());
    // Only the mesh photon bodies exist: tracing a scene with media through
    // them would ignore every leaf collision.
    if (scene.num_optical_turbid_media() > 0) {
        // Thrown ahead of the worker setup, so the refusal costs no memory and no photon.
        throw std::runtime_error(
            "Embree flux photon tracing does not support optical turbid media. No fallback was performed.");
    }
    scene.require_built();

    FluxGrid grid;
    grid.nx = nx;
    grid.ny = ny;
    // Column size in world units: an extent of 20 over nx = 40 gives columns 0.5 wide.
    grid.cell_w = extent.x / static_cast<float>(nx);
    grid.cell_h = extent.y / static_cast<float>(ny);
    const PhotonSceneView view = make_photon_scene_view(scene);
    FluxPhotonSettings settings;
    // Share of the scene area that one photon stands for, in double precision because it gets
    // small: 20 x 10 over 1,000,000 photons is 0.0002.
    settings.area_per_photon =
        static_cast<double>(extent.x) * static_cast<double>(extent.y) / static_cast<double>(num_photons);
    // Without a sky every photon is a sun photon carrying the sun's whole power.
    settings.prob_sun = effective_sun_probability(view.emission.sky.any(), prob_sun);
    settings.bands = num_bands;
    settings.max_bounces = max_bounces;
    settings.max_depth = max_depth;
    settings.rr_depth = rr_depth;

    // 7-9. Workers, the run line and the tallies.
    const unsigned n = photon_worker_count(num_threads);
    // Values in one map of one worker. A 100 x 100 grid with 4 bands has 40,000, or 320,000 bytes
    // of doubles, held twice per worker and four times with decompose.
    const int32_t g = nx * ny * num_bands;
    std::printf("Forward flux (CPU): %lld photons, grid %dx%d, %d bands, max_bounces_record=%d, %d threads\n",
                static_cast<long long>(num_photons), nx, ny, num_bands, max_bounces, static_cast<int>(n));
    std::fflush(stdout);
    // Taken before the tallies are allocated, so dispatch_seconds includes the time to create and
    // zero them.
    const auto start = std::chrono::steady_clock::now();
    // Gives one zeroed map per worker, or an empty outer vector when the tally is not wanted. An
    // empty one must not be indexed by worker, which is why the lambda below tests decompose
    // first.
    auto make_tallies = [n, g](bool present) {
        return std::vector<std::vector<double>>(present ? n : 0, std::vector<double>(static_cast<size_t>(g), 0.0));
    };
    std::vector<std::vector<double>> down = make_tallies(true);
    std::vector<std::vector<double>> up = make_tallies(true);
    std::vector<std::vector<double>> down_direct = make_tallies(decompose);
    std::vector<std::vector<double>> down_diffuse = make_tallies(decompose);
    // Scratch space of one value per band, allocated once per worker so that tracing a photon
    // needs no allocation here.
    std::vector<std::vector<double>> weights(n, std::vector<double>(static_cast<size_t>(num_bands), 0.0));

    // 10. Chunks.
    run_photon_chunks(num_photons, n, progress, start, [&](unsigned t, int64_t photon) {
        // Rebuilt for each photon, but it holds only pointers into the arrays of worker t. Two
        // workers never share an array, so the additions need no synchronization.
        FluxTallies tallies;
        tallies.down = down[t].data();
        tallies.up = up[t].data();
        if (decompose) {
            tallies.down_direct = down_direct[t].data();
            tallies.down_diffuse = down_diffuse[t].data();
        }
        trace_flux_photon_mesh(view, photon, grid, settings, tallies, weights[t].data());
    });

    // 11. Header, timed after the last chunk.
    result = FluxResult{};
    result.nx = nx;
    result.ny = ny;
    result.bands = num_bands;
    ExecutionRecord record;
    record.backend = kNativeBackendEmbree;
    record.workflow = kNativeWorkflowOpticalFlux;
    record.executor = "embree.cpu.optical_flux";
    record.native = true;
    record_field_program(record, selection);
    record.pipeline_create_jit_seconds = 0.0;
    // Read before the merge, so summing the worker maps is not part of dispatch_seconds.
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start);
    record.dispatch_seconds = static_cast<double>(ns.count()) / 1e9;
    result.execution = std::move(record);

    // 12. Merge.
    result.downwelling = sum_thread_tallies(down, g);
    result.upwelling = sum_thread_tallies(up, g);
    if (decompose) {
        result.downwelling_direct = sum_thread_tallies(down_direct, g);
        result.downwelling_diffuse = sum_thread_tallies(down_diffuse, g);
    }
}

}  // namespace orvik::embree
