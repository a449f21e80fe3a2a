/*
 * Follows one photon through a mesh scene and tallies its power per map column and band. After
 * emission fills the band weights, each loop turn finds the next hit, records it, then scatters,
 * which updates the weights and the ray for the next turn. ColumnTrack carries the last
 * interaction's column forward, so power leaving it is booked only once the photon reaches another
 * column or escapes.
 */
#include "backends/cpu/flux_photon.h"

#include "backends/cpu/shading/uniform_bins.h"

namespace orvik::embree {
namespace {

// The column state of one photon: the column of its previous interaction
// (-1 at emission or when that point had none) and how many interactions
// reached the maps.
struct ColumnTrack {
    int32_t prev = -1;
    int32_t recorded = 0;
};

void add_band_power(double* map, int32_t column, int32_t bands, double factor, const double* weights) {
    for (int32_t j = 0; j < bands; ++j) {
        const double e = factor * weights[j];
        // Skips zero, negative and NaN contributions, so a NaN weight does not reach the column's
        // sum.
        if (e > 0.0) map[static_cast<int64_t>(column) * bands + j] += e;
    }
}

// Records an interaction at `point` before the photon scatters there.
void record_interaction(const FluxGrid& grid, const FluxPhotonSettings& s, const FluxTallies& tallies, bool from_sun,
                        double factor, const double* weights, Vec3f point, ColumnTrack& track) {
    const int32_t column = flux_column(grid, point);
    if (column >= 0 && (s.max_bounces == 0 || track.recorded < s.max_bounces)) {
        add_band_power(tallies.down, column, s.bands, factor, weights);
        double* split = from_sun ? tallies.down_direct : tallies.down_diffuse;
        if (split != nullptr) add_band_power(split, column, s.bands, factor, weights);
        // The weights still hold what was left after the previous scattering, so the power
        // arriving here equals the power that left there: moving from column 3 to 5 adds the same
        // amount to down[5] and up[3]. A second hit in the same column adds nothing to up.
        if (track.prev >= 0 && track.prev != column) add_band_power(tallies.up, track.prev, s.bands, factor, weights);
        ++track.recorded;
    }
    // The previous column follows the photon even past the recording limit.
    track.prev = column;
}

}  // namespace

int32_t flux_column(const FluxGrid& grid, Vec3f point) {
    const int32_t ix = uniform_bin_index(point.x, static_cast<float>(grid.nx) * grid.cell_w, grid.nx);
    const int32_t iy = uniform_bin_index(point.y, static_cast<float>(grid.ny) * grid.cell_h, grid.ny);
    // With nx = 4, ix = 1 and iy = 2 give column 9.
    return ix >= 0 && iy >= 0 ? ix + grid.nx * iy : -1;
}

void trace_flux_photon_mesh(const PhotonSceneView& view, int64_t photon, const FluxGrid& grid,
                            const FluxPhotonSettings& s, const FluxTallies& tallies, double* weights) {
    Pcg32 stream;
    PhotonStart start;
    start.spectrum = weights;
    if (!emit_photon(view.emission, static_cast<uint64_t>(photon), static_cast<float>(grid.nx) * grid.cell_w,
                     static_cast<float>(grid.ny) * grid.cell_h, s.area_per_photon, s.prob_sun, s.bands, stream,
                     start)) {
        return;
    }
    const double factor = start.weight;
    const bool from_sun = start.from_sun != 0;
    Vec3f position = start.origin;
    Vec3f direction = start.direction;
    int32_t wraps = 0;
    ColumnTrack track;
    // depth counts interactions only. A wrap at a tile wall continues without raising it, so wraps
    // are bounded by start.repetitions instead.
    for (int32_t depth = 0; depth < s.max_depth;) {
        const ClosestHit hit = photon_closest_hit(view, position, direction);
        if (!hit.hit) {
            if (start.repetitive && wraps < start.repetitions && wrap_photon_at_tile_wall(view, position, direction)) {
                ++wraps;
                continue;
            }
            // Escape: the power leaves the column of the last interaction.
            if (depth >= 1 && track.prev >= 0) add_band_power(tallies.up, track.prev, s.bands, factor, weights);
            return;
        }
        record_interaction(grid, s, tallies, from_sun, factor, weights, load_vec3(hit.position), track);
        const SceneMaterial& material = view.material(hit.material_id);
        const SurfaceHitFrame local = make_surface_hit_frame(hit, direction);
        if (!scatter_photon_at_surface(view, material, hit, local, weights, s.bands, depth, s.rr_depth, stream,
                                       position, direction)) {
            return;
        }
        ++depth;
    }
}

}  // namespace orvik::embree
