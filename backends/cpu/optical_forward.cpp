/*
 * Traces photons from the sources into the scene and tallies absorbed power per layered grid cell,
 * with optional tallies per leaf, for the terrain instance and for a set of view directions. The
 * request decides which optional tallies exist, and turbid media in the scene add more and switch
 * to another photon tracer. Every worker owns a full set of tallies and run_photon_chunks spreads
 * the photons over them. The result is touched only once all photons are done; the conditions used
 * to allocate a tally are repeated when it is passed to the tracer and when it is merged, and must
 * stay in step.
 */
#include "backends/cpu/optical_forward.h"

#include "backends/cpu/depth_override.h"
#include "backends/cpu/kernel_results.h"
#include "backends/cpu/scene_field_program.h"
#include "backends/cpu/forward_photon.h"
#include "backends/cpu/photon_chunks.h"
#include "core/photon_grid.h"

#include <chrono>
#include <stdexcept>
#include <cstdio>

namespace orvik::embree {

void run_optical_forward(OpticalForwardResult& result, const SceneDescription& scene, const EmbreeTracer& tracer,
                         const ForwardPhotonRequest& request, const ProgressCallback& progress) {
    // Gate and depth override.
    const backend::FieldProgramSelection selection = select_cpu_field_program(scene, StateFieldKindRaise::no);
    // Overridden ahead of the argument checks; from here on this local value is the one to use,
    // not request.max_depth.
    const int32_t max_depth = apply_max_depth_override(request.max_depth, "[CPU fwd] ORVIK_MAX_DEPTH=%d\n");

    // Arguments and the grid.
    const SceneTables tables = scene.tables();
    check(request, tables);
    scene.require_built();
    check_optional_instance_id("terrain_instance_id", request.terrain_instance_id, scene.num_instances());

    const int32_t nx = request.nx;
    const int32_t ny = request.ny;
    const int32_t num_bands = request.num_bands;
    const int32_t num_brf_dirs = request.num_brf_dirs;
    const int32_t terrain_instance_id = request.terrain_instance_id;
    const int64_t num_photons = request.num_photons;
    const std::vector<float>& layer_heights = request.layer_heights;
    const PhotonGridExtent extent = photon_grid_extent(tables.repetition, tables.sensor);
    // The heights are layer boundaries, so there is one layer less than there are heights: 5
    // heights bound 4 layers.
    const int32_t layers = static_cast<int32_t>(layer_heights.size()) - 1;
    ForwardGrid grid;
    grid.nx = nx;
    grid.ny = ny;
    grid.layers = layers;
    grid.cell_w = extent.x / static_cast<float>(nx);
    grid.cell_h = extent.y / static_cast<float>(ny);
    // Borrowed from the request's vector, which must stay unchanged until the last photon is
    // traced.
    grid.layer_heights = layer_heights.data();
    // With num_photons at 0 no chunk runs, so this quotient is never used.
    const double area_per_photon =
        static_cast<double>(extent.x) * static_cast<double>(extent.y) / static_cast<double>(num_photons);

    ForwardPhotonSettings settings;
    settings.area_per_photon = area_per_photon;
    // Without a sky every photon is a sun photon and must carry the sun's
    // whole power, whatever share the caller gave the sun.
    settings.prob_sun = request.prob_sun;
    settings.bands = num_bands;
    settings.max_depth = max_depth;
    settings.rr_depth = request.rr_depth;
    settings.terrain_instance_id = terrain_instance_id;
    settings.brf_directions = request.brf_directions;
    settings.num_brf_dirs = num_brf_dirs;

    // Leaf index.
    std::vector<int32_t> leaf_offsets;
    int64_t total_leaves = 0;
    if (request.per_leaf) {
        // Copies one offset more than there are instances; the last is the total. Two instances
        // with 10 and 30 primitives have offsets 0, 10, 40, so the total is 40.
        leaf_offsets.assign(tables.instance_primitive_offsets,
                            tables.instance_primitive_offsets + tables.instance_count + 1);
        total_leaves = leaf_offsets.empty() ? 0 : leaf_offsets.back();
    }

    // Workers, the run line and the per-worker tallies.
    const int32_t g = num_bands * ny * nx * layers;
    // Each worker holds one array of g values, or three with media: total, direct and diffuse. The
    // limit is 33,554,432 values, so g = 4,000,000 allows at most 8 workers without media and 2
    // with them.
    const unsigned n =
        photon_worker_count(request.num_threads, static_cast<uint64_t>(g) * (tables.medium_count > 0 ? 3 : 1));
    const int32_t brf_count = num_brf_dirs > 0 ? num_brf_dirs * num_bands : 0;
    std::printf("Forward fPAR (CPU): %lld photons, grid %dx%dx%d, %d bands, %d threads\n",
                static_cast<long long>(num_photons), nx, ny, layers, num_bands, static_cast<int>(n));
    std::fflush(stdout);
    const auto start = std::chrono::steady_clock::now();
    // An absent tally is an empty outer vector, not n empty arrays; the empty() tests in the
    // photon lambda rely on that.
    auto make_tallies = [n](bool present, int32_t count) {
        return std::vector<std::vector<double>>(present ? n : 0, std::vector<double>(static_cast<size_t>(count), 0.0));
    };
    std::vector<std::vector<double>> grid_t = make_tallies(true, g);
    std::vector<std::vector<double>> brf_t = make_tallies(brf_count > 0, brf_count);
    // Albedo has no switch of its own: it is tallied exactly when view directions are requested.
    std::vector<std::vector<double>> albedo_t = make_tallies(num_brf_dirs > 0, num_bands);
    std::vector<std::vector<double>> terrain_t = make_tallies(terrain_instance_id >= 0, num_bands);
    const bool has_turbid = tables.medium_count > 0;
    const int32_t n_media = tables.medium_count;
    std::vector<std::vector<double>> grid_direct_t = make_tallies(has_turbid, g);
    std::vector<std::vector<double>> grid_diffuse_t = make_tallies(has_turbid, g);
    // Collected whenever the scene has media, but it reaches the result only through the leaf
    // output, so without per_leaf it is dropped.
    std::vector<std::vector<double>> media_t = make_tallies(has_turbid, n_media * num_bands);
    std::vector<std::vector<double>> escaped_t = make_tallies(has_turbid, num_bands);
    std::vector<std::vector<double>> incident_t = make_tallies(has_turbid, num_bands);
    // One leaf tally per worker too, as in the flux tracer: a shared one
    // would make the sums depend on scheduling.
    const auto leaf_count = static_cast<int32_t>(total_leaves * num_bands);
    std::vector<std::vector<double>> leaf_t = make_tallies(total_leaves > 0, leaf_count);
    // Two values per band for each worker, reused from photon to photon.
    std::vector<std::vector<double>> scratch(n, std::vector<double>(2 * static_cast<size_t>(num_bands), 0.0));

    // Chunks.
    run_photon_chunks(num_photons, n, progress, start, [&](unsigned t, int64_t photon) {
        ForwardTallies tallies;
        tallies.grid = grid_t[t].data();
        // Indexing an empty outer vector by worker would be out of range, so a missing tally is
        // passed as nullptr.
        tallies.brf = brf_t.empty() ? nullptr : brf_t[t].data();
        tallies.albedo = albedo_t.empty() ? nullptr : albedo_t[t].data();
        tallies.terrain = terrain_t.empty() ? nullptr : terrain_t[t].data();
        // Empty when per_leaf is off, and also when it is on but the scene has no primitives.
        if (!leaf_t.empty()) {
            tallies.leaf = leaf_t[t].data();
            tallies.leaf_offsets = leaf_offsets.data();
            tallies.total_leaves = total_leaves;
        }
        if (has_turbid) {
            tallies.grid_direct = grid_direct_t[t].data();
            tallies.grid_diffuse = grid_diffuse_t[t].data();
            tallies.media = media_t[t].data();
            tallies.escaped = escaped_t[t].data();
            tallies.incident = incident_t[t].data();
            // The turbid tracer's status goes back to run_photon_chunks, where a nonzero value
            // stops the chunk and can end the run with an exception.
            return trace_forward_photon_turbid(tables, tracer, photon, grid, settings, tallies, scratch[t].data());
        }
        trace_forward_photon_mesh(tables, tracer, photon, grid, settings, tallies, scratch[t].data());
        // The mesh tracer reports no status here, so success is returned for it. The type is
        // spelled out because both return statements must agree for the lambda's return type to be
        // deduced.
        return uint32_t{0};
    });

    // Header.
    result.grid.clear();
    result.leaf.clear();
    result.brf.clear();
    result.albedo.clear();
    result.terrain.clear();
    result.escaped.clear();
    result.incident.clear();
    result.grid_direct.clear();
    result.grid_diffuse.clear();
    result.nx = nx;
    result.ny = ny;
    result.layers = layers;
    result.bands = num_bands;
    // A run with view directions is recorded under the BRF workflow and executor names, although
    // it fills the absorption grid as well.
    result.execution = native_execution_record(
        kNativeBackendEmbree, num_brf_dirs > 0 ? kNativeWorkflowOpticalBrf : kNativeWorkflowOpticalForward,
        num_brf_dirs > 0 ? "embree.cpu.optical_brf" : "embree.cpu.optical_forward", &selection);

    // Merge.
    result.grid = sum_thread_tallies(grid_t, g);
    if (has_turbid) {
        result.grid_direct = sum_thread_tallies(grid_direct_t, g);
        result.grid_diffuse = sum_thread_tallies(grid_diffuse_t, g);
    }
    if (request.per_leaf) {
        // Leaf rows come first and media rows are appended. With 40 leaves, 3 media and 4 bands,
        // values 0 to 159 belong to leaves and 160 to 171 to media, so a reader needs the leaf
        // count to find the media.
        result.leaf = sum_thread_tallies(leaf_t, leaf_count);
        if (has_turbid) {
            const std::vector<float> media = sum_thread_tallies(media_t, n_media * num_bands);
            result.leaf.insert(result.leaf.end(), media.begin(), media.end());
        }
    }
    if (has_turbid) {
        result.escaped = sum_thread_tallies(escaped_t, num_bands);
        result.incident = sum_thread_tallies(incident_t, num_bands);
    }
    // Skipped when there are no view directions, leaving the vector empty as cleared above; albedo
    // and terrain follow the same rule.
    if (brf_count > 0) result.brf = sum_thread_tallies(brf_t, brf_count);
    if (num_brf_dirs > 0) result.albedo = sum_thread_tallies(albedo_t, num_bands);
    if (terrain_instance_id >= 0) result.terrain = sum_thread_tallies(terrain_t, num_bands);
}

}  // namespace orvik::embree
