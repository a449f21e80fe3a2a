/*
 * Traces forward photons into a layered grid per band, with optional tallies per leaf, per medium,
 * for the terrain and for a set of BRF directions. The request decides which optional tallies
 * exist, and the same conditions decide again at the end which of them are merged. While photons
 * run, each callback writes to the tally row it was given, and the rows meet in the sums after the
 * last chunk. The result's vectors are emptied before that, so a reused result object keeps no
 * values from an earlier run.
 */
#include "backends/cpu/transport/optical_forward.h"

#include "backends/cpu/runtime/kernel_results.h"
#include "backends/cpu/transport/forward_photon.h"
#include "backends/cpu/runtime/photon_chunks.h"
#include "core/photon_grid.h"
#include "core/photon_tally_scale.h"

#include <chrono>
#include <stdexcept>
#include <cstdio>

namespace orvik::embree {

void run_optical_forward(const ForwardPhotonRequest& request, const SceneTables& tables, const EmbreeTracer& tracer,
                         const backend::FieldProgramSelection& selection, const ProgressCallback& progress,
                         OpticalForwardResult& result) {
    const int32_t nx = request.nx;
    const int32_t ny = request.ny;
    const int32_t num_bands = request.num_bands;
    const int32_t num_brf_dirs = request.num_brf_dirs;
    const int32_t terrain_instance_id = request.terrain_instance_id;
    const int64_t num_photons = request.num_photons;
    const std::vector<float>& layer_heights = request.layer_heights;
    const PhotonGridExtent extent = photon_grid_extent(tables.repetition, tables.sensor);
    // The heights are layer boundaries, so there is one layer fewer than heights: 0, 2, 5 make two
    // layers. At least two heights are needed for a grid with any cells.
    const int32_t layers = static_cast<int32_t>(layer_heights.size()) - 1;
    ForwardGrid grid;
    grid.nx = nx;
    grid.ny = ny;
    grid.layers = layers;
    grid.cell_w = extent.x / static_cast<float>(nx);
    grid.cell_h = extent.y / static_cast<float>(ny);
    // Borrowed from the request, like the BRF directions below; the request must stay alive and
    // unchanged until the chunks are done.
    grid.layer_heights = layer_heights.data();
    // The emission area is shared evenly among the photons, so doubling their number halves the
    // area each one stands for and leaves the total power unchanged. The division is done in
    // double because photon counts can be large.
    const double area_per_photon =
        photon_emission_area(tables.repetition, extent, tables.bounds_min, tables.bounds_max) /
        static_cast<double>(num_photons);

    ForwardPhotonSettings settings;
    settings.area_per_photon = area_per_photon;
    // Without a sky every photon is a sun photon and must carry the sun's
    // whole power, whatever share the caller gave the sun.
    settings.prob_sun = sun_choice_probability(request.prob_sun);
    settings.bands = num_bands;
    settings.max_depth = request.max_depth;
    settings.rr_depth = request.rr_depth;
    settings.terrain_instance_id = terrain_instance_id;
    settings.brf_directions = request.brf_directions.data();
    settings.num_brf_dirs = num_brf_dirs;
    // Takes the adjusted sun probability, not the one in the request, since that is what the
    // photons are weighted with.
    check_photon_run_power(tables, num_bands, settings.prob_sun, area_per_photon, num_photons);

    // Leaf index.
    std::vector<int32_t> leaf_offsets;
    int64_t total_leaves = 0;
    // Without per_leaf the offsets stay empty and total_leaves stays 0, which in turn leaves the
    // leaf tally empty and adds nothing to the row size.
    if (request.per_leaf) {
        leaf_offsets.assign(tables.instance_primitive_offsets,
                            tables.instance_primitive_offsets + tables.instance_count + 1);
        // The last offset is the triangle total: instances of 3 and 5 triangles give 0, 3, 8 and
        // thus 8 leaves.
        total_leaves = leaf_offsets.empty() ? 0 : leaf_offsets.back();
    }

    // Workers, the run line and the tallies of each row.
    const int32_t g = num_bands * ny * nx * layers;
    const int32_t brf_count = num_brf_dirs > 0 ? num_brf_dirs * num_bands : 0;
    // With media there are three grids of this size: the total and its direct and diffuse parts.
    const uint64_t grid_values = static_cast<uint64_t>(g) * (tables.medium_count > 0 ? 3 : 1);
    // The 6 covers terrain, albedo, escaped and incident at one value per band each, and the
    // scratch row at two. With 2 media and 4 bands that term is (2 + 6) * 4 = 32 values. Terrain
    // and albedo are counted even when they are switched off, so this is an upper estimate.
    const uint64_t row_values = grid_values + static_cast<uint64_t>(total_leaves) * num_bands + brf_count +
                                static_cast<uint64_t>(tables.medium_count + 6) * num_bands;
    // Gives two numbers that must not be mixed up: rows sizes the tallies and workers is what the
    // run line reports.
    const PhotonTeam team = photon_team(request.num_threads, num_photons, grid_values, row_values);
    std::printf("Forward fPAR (CPU): %lld photons, grid %dx%dx%d, %d bands, %d threads\n",
                static_cast<long long>(num_photons), nx, ny, layers, num_bands, static_cast<int>(team.workers));
    std::fflush(stdout);
    const auto start = std::chrono::steady_clock::now();
    const unsigned n = team.rows;
    auto make_tallies = [n](bool present, int64_t count) {
        return present ? WorkerRows<double>(n, count) : WorkerRows<double>();
    };
    WorkerRows<double> grid_t = make_tallies(true, g);
    WorkerRows<double> brf_t = make_tallies(brf_count > 0, brf_count);
    WorkerRows<double> albedo_t = make_tallies(num_brf_dirs > 0, num_bands);
    // A negative terrain instance id switches the terrain tally off, here and again in the merge.
    WorkerRows<double> terrain_t = make_tallies(terrain_instance_id >= 0, num_bands);
    const bool has_turbid = tables.medium_count > 0;
    const int32_t n_media = tables.medium_count;
    WorkerRows<double> grid_direct_t = make_tallies(has_turbid, g);
    WorkerRows<double> grid_diffuse_t = make_tallies(has_turbid, g);
    WorkerRows<double> media_t = make_tallies(has_turbid, n_media * num_bands);
    // Every photon starts (incident) and most end (escaped) whatever the scene.
    WorkerRows<double> escaped_t = make_tallies(true, num_bands);
    WorkerRows<double> incident_t = make_tallies(true, num_bands);
    // One leaf tally per row too, as in the flux tracer: a shared one would
    // make the sums depend on scheduling.
    const auto leaf_count = static_cast<int32_t>(total_leaves * num_bands);
    WorkerRows<double> leaf_t = make_tallies(total_leaves > 0, leaf_count);
    // Working space of two values per band, private to a row like the tallies; it is not merged.
    WorkerRows<double> scratch(n, 2 * int64_t{num_bands});

    // Chunks.
    const PhotonScene photons = photon_scene(tables, tracer);
    // Each photon gets a fresh set of pointers into row t. Nothing is accumulated in the struct
    // itself, so it may be discarded when the callback returns.
    run_photon_chunks(num_photons, team, progress, start, [&](unsigned t, int64_t photon) {
        ForwardTallies tallies;
        tallies.grid = grid_t.row(t);
        tallies.brf = brf_t.row(t);
        tallies.albedo = albedo_t.row(t);
        tallies.terrain = terrain_t.row(t);
        if (!leaf_t.empty()) {
            tallies.leaf = leaf_t.row(t);
            tallies.leaf_offsets = leaf_offsets.data();
            tallies.total_leaves = total_leaves;
        }
        tallies.escaped = escaped_t.row(t);
        tallies.incident = incident_t.row(t);
        // The media pointers are set before the turbid tracer is called, and the branch returns,
        // so a photon is traced by exactly one of the two tracers.
        if (has_turbid) {
            tallies.grid_direct = grid_direct_t.row(t);
            tallies.grid_diffuse = grid_diffuse_t.row(t);
            tallies.media = media_t.row(t);
            return trace_forward_photon_turbid(photons, photon, grid, settings, tallies, scratch.row(t));
        }
        trace_forward_photon_mesh(photons, photon, grid, settings, tallies, scratch.row(t));
        // Matches the type of the turbid branch's return value, as the lambda's deduced return
        // type requires.
        return uint32_t{0};
    });

    // Header.
    result.grid.clear();
    // The optional vectors are assigned below only under their conditions. Without these clears, a
    // run with no BRF directions would hand back the brf and albedo of the previous run.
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
    // One kernel serves two workflows; asking for any BRF direction makes the run be recorded as
    // the BRF one, although the grid is filled in both.
    result.execution = native_execution_record(
        kNativeBackendEmbree, num_brf_dirs > 0 ? kNativeWorkflowOpticalBrf : kNativeWorkflowOpticalForward,
        num_brf_dirs > 0 ? "embree.cpu.optical_brf" : "embree.cpu.optical_forward", &selection);

    // Merge.
    result.grid = grid_t.sum(g);
    if (has_turbid) {
        result.grid_direct = grid_direct_t.sum(g);
        result.grid_diffuse = grid_diffuse_t.sum(g);
    }
    // The medium rows share the leaf vector, after all triangle rows, so they are reported only
    // when per_leaf is set. With 8 triangles, 2 media and 4 bands the vector has 32 triangle
    // values followed by 8 medium values.
    if (request.per_leaf) {
        result.leaf = leaf_t.sum(leaf_count);
        if (has_turbid) {
            const std::vector<float> media = media_t.sum(n_media * num_bands);
            result.leaf.insert(result.leaf.end(), media.begin(), media.end());
        }
    }
    result.escaped = escaped_t.sum(num_bands);
    result.incident = incident_t.sum(num_bands);
    // The conditions repeat those used when the tallies were created, so a sum is taken just where
    // rows were made. Changing one side means changing the other.
    if (brf_count > 0) result.brf = brf_t.sum(brf_count);
    if (num_brf_dirs > 0) result.albedo = albedo_t.sum(num_bands);
    if (terrain_instance_id >= 0) result.terrain = terrain_t.sum(num_bands);
}

}  // namespace orvik::embree
