/*
 * Traces forward photons over a built scene and gathers the power they carry down and up into an
 * nx by ny map per band, with absorption tallies added when the scene has media. Sizes and shared
 * settings are fixed first, the power check runs on them, and then each tally gets one private row
 * per team row. The photon callback hands the tracer pointers into the row it was given, so
 * tracing shares no writable tally. After the chunks end, the rows are summed into the result.
 */
#include "backends/cpu/transport/optical_flux.h"

#include "backends/cpu/runtime/kernel_results.h"
#include "backends/cpu/transport/flux_photon.h"
#include "backends/cpu/runtime/photon_chunks.h"
#include "core/photon_grid.h"
#include "core/photon_tally_scale.h"
#include "core/runtime/stopwatch.h"

#include <chrono>
#include <cstdio>
#include <stdexcept>

namespace orvik::embree {

void run_optical_flux(const FluxPhotonRequest& request, const SceneTables& tables, const EmbreeTracer& tracer,
                      const backend::FieldProgramSelection& selection, const ProgressCallback& progress,
                      FluxResult& result) {
    const int32_t nx = request.nx;
    const int32_t ny = request.ny;
    const int32_t num_bands = request.num_bands;
    const int64_t num_photons = request.num_photons;
    const int32_t max_bounces = request.max_bounces;
    const bool decompose = request.decompose;
    const PhotonGridExtent extent = photon_grid_extent(tables.repetition, tables.sensor);
    FluxGrid grid;
    grid.nx = nx;
    grid.ny = ny;
    // The cells divide the extent evenly, so an extent of 100 over nx = 50 gives cells 2 wide. The
    // same extent feeds the emission area below, which keeps the map and the photon power on one
    // footprint.
    grid.cell_w = extent.x / static_cast<float>(nx);
    grid.cell_h = extent.y / static_cast<float>(ny);
    FluxPhotonSettings settings;
    settings.area_per_photon = photon_emission_area(tables.repetition, extent, tables.bounds_min, tables.bounds_max) /
                               static_cast<double>(num_photons);
    // Without a sky every photon is a sun photon carrying the sun's whole power.
    settings.prob_sun = sun_choice_probability(request.prob_sun);
    settings.bands = num_bands;
    settings.max_bounces = max_bounces;
    settings.max_depth = request.max_depth;
    settings.rr_depth = request.rr_depth;
    // Runs on the same probability and area that the photons will use, and before the tallies are
    // allocated.
    check_photon_run_power(tables, num_bands, settings.prob_sun, settings.area_per_photon, num_photons);

    // The leaf index of a scene with media.
    const int32_t g = nx * ny * num_bands;
    const bool has_turbid = tables.medium_count > 0;
    const int32_t n_media = tables.medium_count;
    std::vector<int32_t> leaf_offsets;
    int64_t total_leaves = 0;
    if (has_turbid) {
        // There is one offset more than there are instances, hence the + 1. Instances of 3 and 5
        // triangles have the offsets 0, 3, 8: the last entry is the triangle total, and an
        // instance's first leaf row is its own offset.
        leaf_offsets.assign(tables.instance_primitive_offsets,
                            tables.instance_primitive_offsets + tables.instance_count + 1);
        total_leaves = leaf_offsets.empty() ? 0 : leaf_offsets.back();
        // The merged leaf rows are indexed in 32 bits, like every map.
        if (total_leaves * num_bands + int64_t{n_media} * num_bands > 2147483647) {
            // The sum is formed in 64 bits, so it cannot wrap before the comparison: 600,000,000
            // triangles in 4 bands make 2,400,000,000 elements and stop here. Passing this test is
            // what makes the 32-bit cast of the leaf count in the merge valid.
            throw std::overflow_error("irradiance-map leaf element count exceeds signed device index range");
        }
    }

    // Workers, the run line and the tallies.
    // Every whole-grid tally of a row: down and up, their direct and diffuse
    // parts, and the three grids of a scene with media.
    const uint64_t grid_values = static_cast<uint64_t>(g) * (2 + (decompose ? 2 : 0) + (has_turbid ? 3 : 0));
    // The 3 stands for the terrain, escaped and incident tallies, and the last num_bands for the
    // weights. With 100 triangles, 2 media and 4 bands a row holds (100 + 2 + 3) * 4 + 4 = 424
    // values besides its grids. A new tally has to be counted here too, because the team is chosen
    // from these sizes.
    const uint64_t row_values =
        grid_values + (has_turbid ? static_cast<uint64_t>(total_leaves + n_media + 3) * num_bands : 0) + num_bands;
    const PhotonTeam team = photon_team(request.num_threads, num_photons, grid_values, row_values);
    std::printf("Forward flux (CPU): %lld photons, grid %dx%d, %d bands, max_bounces_record=%d, %d threads\n",
                static_cast<long long>(num_photons), nx, ny, num_bands, max_bounces, static_cast<int>(team.workers));
    std::fflush(stdout);
    // Started before the tallies are allocated, so the recorded run time includes their setup.
    const auto start = std::chrono::steady_clock::now();
    const unsigned n = team.rows;
    // A tally that is not wanted stays a default-constructed WorkerRows and is not given n rows.
    // Counts are 64-bit because triangles times bands is passed in as such.
    auto make_band_tallies = [n](bool present, int64_t count) {
        return present ? WorkerRows<double>(n, count) : WorkerRows<double>();
    };
    auto make_tallies = [&](bool present) { return make_band_tallies(present, g); };
    WorkerRows<double> down = make_tallies(true);
    WorkerRows<double> up = make_tallies(true);
    WorkerRows<double> down_direct = make_tallies(decompose);
    WorkerRows<double> down_diffuse = make_tallies(decompose);
    WorkerRows<double> grid_t = make_tallies(has_turbid);
    WorkerRows<double> grid_direct_t = make_tallies(has_turbid);
    WorkerRows<double> grid_diffuse_t = make_tallies(has_turbid);
    // A scene can have media and no triangles at all; this tally then stays empty and the callback
    // tests for that.
    WorkerRows<double> leaf_t = make_band_tallies(has_turbid && total_leaves > 0, total_leaves * num_bands);
    WorkerRows<double> media_t = make_band_tallies(has_turbid, int64_t{n_media} * num_bands);
    WorkerRows<double> terrain_t = make_band_tallies(has_turbid, num_bands);
    WorkerRows<double> escaped_t = make_band_tallies(has_turbid, num_bands);
    WorkerRows<double> incident_t = make_band_tallies(has_turbid, num_bands);
    WorkerRows<double> weights(n, num_bands);

    // Chunks.
    const PhotonScene photons = photon_scene(tables, tracer);
    // t picks the row and photon is the index of the photon to trace. Writes go to row t alone, so
    // the tallies need no locks; n must therefore be team.rows, the number of rows, and not the
    // worker count printed above.
    run_photon_chunks(num_photons, team, progress, start, [&](unsigned t, int64_t photon) {
        FluxTallies tallies;
        tallies.down = down.row(t);
        tallies.up = up.row(t);
        if (decompose) {
            tallies.down_direct = down_direct.row(t);
            tallies.down_diffuse = down_diffuse.row(t);
        }
        if (!has_turbid) {
            trace_flux_photon_mesh(photons, photon, grid, settings, tallies, weights.row(t));
            // The lambda has no declared return type, so both returns must have exactly the same
            // type; a plain 0 would be an int and not compile beside the turbid tracer's value.
            return uint32_t{0};
        }
        tallies.grid = grid_t.row(t);
        tallies.grid_direct = grid_direct_t.row(t);
        tallies.grid_diffuse = grid_diffuse_t.row(t);
        // Without triangle rows the three leaf fields keep the defaults of FluxTallies. The
        // offsets are borrowed from the local vector, which outlives the run.
        if (!leaf_t.empty()) {
            tallies.leaf = leaf_t.row(t);
            tallies.leaf_offsets = leaf_offsets.data();
            tallies.total_leaves = total_leaves;
        }
        tallies.media = media_t.row(t);
        tallies.terrain = terrain_t.row(t);
        tallies.escaped = escaped_t.row(t);
        tallies.incident = incident_t.row(t);
        return trace_flux_photon_turbid(photons, photon, grid, settings, tallies, weights.row(t));
    });

    // Header, timed after the last chunk.
    result = FluxResult{};
    result.nx = nx;
    result.ny = ny;
    result.bands = num_bands;
    // The elapsed time is read here, ahead of the sums below, so it covers allocation and tracing
    // but not the merge.
    result.execution = native_execution_record(kNativeBackendEmbree, kNativeWorkflowOpticalFlux,
                                               "embree.cpu.optical_flux", &selection, 0.0, seconds_since(start));

    // Merge.
    result.downwelling = down.sum(g);
    // Rows are added up as doubles during the run because a single photon's share is tiny beside a
    // cell's running total and would be rounded away in a float.
    result.upwelling = up.sum(g);
    if (decompose) {
        result.downwelling_direct = down_direct.sum(g);
        result.downwelling_diffuse = down_diffuse.sum(g);
    }
    if (has_turbid) {
        result.grid = grid_t.sum(g);
        result.grid_direct = grid_direct_t.sum(g);
        result.grid_diffuse = grid_diffuse_t.sum(g);
        // Triangle rows in leaf order, then one row per medium.
        result.leaf = leaf_t.sum(static_cast<int32_t>(total_leaves * num_bands));
        const std::vector<float> media = media_t.sum(n_media * num_bands);
        // Medium rows follow the triangle rows, so with 100 triangles and 4 bands the first medium
        // starts at element 400. Readers find it from the triangle total, so the order of these
        // two steps matters.
        result.leaf.insert(result.leaf.end(), media.begin(), media.end());
        result.terrain = terrain_t.sum(num_bands);
        result.escaped = escaped_t.sum(num_bands);
        result.incident = incident_t.sum(num_bands);
    }
}

}  // namespace orvik::embree
