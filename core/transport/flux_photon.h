// Per-photon bodies of the flux (irradiance-map) tracer, written once for
// every backend: the photon walk of the forward tracer,
// recording at every interaction the power that arrives (downwelling, in the
// column of the interaction) and, when the photon moves to another column or
// escapes, the power that leaves the previous column (upwelling).
#pragma once

#include <cstdint>

#include "core/shading/uniform_bins.h"
#include "core/transport/photon_turbid_walk.h"
#include "core/transport/photon_walk.h"

namespace orvik {

// The column grid of the irradiance map over [0, nx cell_w] x [0, ny cell_h].
struct FluxGrid {
    int32_t nx = 0;
    int32_t ny = 0;
    float cell_w = 0.0f;  // world units
    float cell_h = 0.0f;
};

// Returns the column ix + nx x iy of a point by orvik::uniform_bin_index on
// x and y, or -1 when either has no bin (outside the map by more than
// 2^-20 of its size, or not finite).
ORVIK_HD_INLINE int32_t flux_column(const FluxGrid& grid, Vec3f point) {
    const int32_t ix = uniform_bin_index(point.x, static_cast<float>(grid.nx) * grid.cell_w, grid.nx);
    const int32_t iy = uniform_bin_index(point.y, static_cast<float>(grid.ny) * grid.cell_h, grid.ny);
    return ix >= 0 && iy >= 0 ? ix + grid.nx * iy : -1;
}

struct FluxPhotonSettings {
    double area_per_photon = 0.0;  // world units squared
    float prob_sun = 1.0f;         // probability of a sun photon (1 without a sky)
    int32_t bands = 0;
    int32_t max_bounces = 0;  // most interactions recorded per photon; 0: all
    int32_t max_depth = 0;    // most interactions
    int32_t rr_depth = 0;     // interactions from which Russian roulette applies
};

// The tallies a photon adds to; a null pointer is an absent tally. Column
// maps are [column][band]; down_direct and down_diffuse exist when the run
// decomposes, the absorption tallies in scenes with optical turbid media.
struct FluxTallies {
    double* down = nullptr;
    double* up = nullptr;
    double* down_direct = nullptr;
    double* down_diffuse = nullptr;
    double* grid = nullptr;          // absorbed power per column
    double* grid_direct = nullptr;   // of sun photons
    double* grid_diffuse = nullptr;  // of sky photons
    double* leaf = nullptr;          // [leaf][band], leaf = leaf_offsets[instance] + primitive
    const int32_t* leaf_offsets = nullptr;
    int64_t total_leaves = 0;
    double* media = nullptr;     // [medium][band]
    double* terrain = nullptr;   // [band], absorbed by instance 0
    double* escaped = nullptr;   // [band]
    double* incident = nullptr;  // [band]
};

namespace flux_photon_detail {

// The column state of one photon: the column of its previous interaction
// (-1 at emission or when that point had none) and how many interactions
// reached the maps.
struct ColumnTrack {
    int32_t prev = -1;
    int32_t recorded = 0;
};

// Adds factor x weights[j] to element (column, j) of a column map for every
// band where it is positive.
template <class Add>
ORVIK_HD void add_band_power(const Add& add, double* map, int32_t column, int32_t bands, double factor,
                             const double* weights) {
    add_photon_bands(add, map + static_cast<int64_t>(column) * bands, bands, factor, weights);
}

// Records an interaction at `point` before the photon scatters there.
template <class Add>
ORVIK_HD_INLINE void record_interaction(const Add& add, const FluxGrid& grid, const FluxPhotonSettings& s,
                                        const FluxTallies& tallies, bool from_sun, double factor, const double* weights,
                                        Vec3f point, ColumnTrack& track) {
    const int32_t column = flux_column(grid, point);
    if (column >= 0 && (s.max_bounces == 0 || track.recorded < s.max_bounces)) {
        add_band_power(add, tallies.down, column, s.bands, factor, weights);
        double* split = from_sun ? tallies.down_direct : tallies.down_diffuse;
        if (split != nullptr) add_band_power(add, split, column, s.bands, factor, weights);
        if (track.prev >= 0 && track.prev != column)
            add_band_power(add, tallies.up, track.prev, s.bands, factor, weights);
        ++track.recorded;
    }
    // The previous column follows the photon even past the recording limit.
    track.prev = column;
}

// Emits photon `photon` over the map's extent (start_photon).
ORVIK_HD inline bool start_flux_photon(const PhotonSceneView& scene, int64_t photon, const FluxGrid& grid,
                                       const FluxPhotonSettings& s, double* weights, Pcg32& stream, PhotonState& p) {
    return start_photon(scene.emission, photon, static_cast<float>(grid.nx) * grid.cell_w,
                        static_cast<float>(grid.ny) * grid.cell_h, s.area_per_photon, s.prob_sun, s.bands, weights,
                        stream, p);
}

}  // namespace flux_photon_detail

// Traces photon `photon` of a scene without optical turbid media. `weights`
// is the caller's scratch of settings.bands values. Its power counts as
// incident where it first meets the scene (count_photon_incident), an escape
// after that as escaped, where those tallies are given.
template <class Tracer, class Add = PlainPhotonAdd>
ORVIK_HD void trace_flux_photon_mesh(const PhotonSceneView& scene, const Tracer& tracer, int64_t photon,
                                     const FluxGrid& grid, const FluxPhotonSettings& s, const FluxTallies& tallies,
                                     double* weights, const Add& add = Add{}) {
    using namespace flux_photon_detail;
    Pcg32 stream;
    PhotonState p;
    if (!start_flux_photon(scene, photon, grid, s, weights, stream, p)) return;
    ColumnTrack track;
    for (int32_t depth = 0; depth < s.max_depth;) {
        const ClosestHit hit = photon_closest_hit(tracer, p);
        if (!hit.hit) {
            if (wrap_photon_at_tile_wall(scene, p)) continue;
            // Escape: the power leaves the column of the last interaction.
            if (depth >= 1 && track.prev >= 0) add_band_power(add, tallies.up, track.prev, s.bands, p.factor, weights);
            if (p.met) add_photon_bands(add, tallies.escaped, s.bands, p.factor, weights);
            return;
        }
        count_photon_incident(add, tallies.incident, s.bands, weights, p);
        note_photon_interaction(p);
        record_interaction(add, grid, s, tallies, p.from_sun, p.factor, weights, load_vec3(hit.position), track);
        const SceneMaterial& material = photon_material(scene, hit.material_id);
        const SurfaceHitFrame local = make_surface_hit_frame(hit, p.direction);
        if (!scatter_photon_at_surface(scene.materials, material, hit, local, weights, s.bands, depth, s.rr_depth,
                                       stream, p.position, p.direction)) {
            return;
        }
        ++depth;
    }
}

namespace flux_photon_detail {

// Adds a's share of an absorption to a column map and its source split
// (either may be null).
template <class Add>
ORVIK_HD void add_column_absorption(const Add& add, const FluxTallies& tallies, double* split, int64_t e, double a) {
    if (tallies.grid != nullptr) add(tallies.grid + e, a);
    if (split != nullptr) add(split + e, a);
}

}  // namespace flux_photon_detail

// Traces photon `photon` of a scene with optical turbid media (Media as in
// photon_turbid_walk.h): records interactions at surfaces and leaf
// collisions as the mesh body does, adds absorption (instance 0 is the
// terrain, whatever the column), and counts the incident power where it
// first meets the scene and the escaped power after that.
// Returns the photon's status word: the failure bits of a region query that
// could not locate the enclosing media, of a crossing into more regions
// than the stack holds or of more than kPhotonMaxCrossings crossings (the
// photon then ends), else 0.
template <class Tracer, class Media, class Add = PlainPhotonAdd>
ORVIK_HD uint32_t trace_flux_photon_turbid(const PhotonSceneView& scene, const Tracer& tracer, const Media& media,
                                           int64_t photon, const FluxGrid& grid, const FluxPhotonSettings& s,
                                           const FluxTallies& tallies, double* weights, const Add& add = Add{}) {
    using namespace flux_photon_detail;
    Pcg32 stream;
    PhotonState p;
    if (!start_flux_photon(scene, photon, grid, s, weights, stream, p)) return 0;
    const MaterialTablesView& materials = scene.materials;
    uint32_t status = 0;
    medium::RegionStack regions = media.regions_at(p.position, p.direction, 0.0f, status);
    if (status != 0) return status;
    ColumnTrack track;
    int32_t crossings = 0;
    for (int32_t depth = 0; depth < s.max_depth;) {
        Interaction ev;
        if (!next_photon_event(tracer, media, p, regions, crossings, stream, status, ev)) return status;
        if (ev.kind == kInteractionSurface || ev.kind == kInteractionMediumCollision) {
            count_photon_incident(add, tallies.incident, s.bands, weights, p);
        }
        switch (ev.kind) {
            case kInteractionSurface: {
                const Vec3f at = load_vec3(ev.hit.position);
                record_interaction(add, grid, s, tallies, p.from_sun, p.factor, weights, at, track);
                const SceneMaterial& material = photon_material(scene, ev.hit.material_id);
                const ShadingContext site = make_hit_context(ev.hit, 0, materials.band_wavelength(0));
                const int32_t column = flux_column(grid, at);
                double* split = p.from_sun ? tallies.grid_direct : tallies.grid_diffuse;
                int64_t leaf_row = -1;
                if (tallies.leaf != nullptr && ev.hit.instance_index >= 0) {
                    leaf_row = static_cast<int64_t>(tallies.leaf_offsets[ev.hit.instance_index]) + ev.hit.primitive_id;
                    if (leaf_row < 0 || leaf_row >= tallies.total_leaves) leaf_row = -1;
                }
                for (int32_t j = 0; j < s.bands; ++j) {
                    const double kept = 1.0 - field_surface_albedo(materials, material, j, ev.hit.back_face, site);
                    const double a = (0.0 < kept ? kept : 0.0) * weights[j] * p.factor;
                    if (!(a > 0.0)) continue;
                    // The first instance is the terrain.
                    if (ev.hit.instance_index == 0) {
                        if (tallies.terrain != nullptr) add(tallies.terrain + j, a);
                        continue;
                    }
                    if (column < 0) continue;
                    const int64_t e = static_cast<int64_t>(column) * s.bands + j;
                    add_column_absorption(add, tallies, split, e, a);
                    if (leaf_row >= 0) add(tallies.leaf + leaf_row * s.bands + j, a);
                }
                const SurfaceHitFrame local = make_surface_hit_frame(ev.hit, p.direction);
                if (!scatter_photon_at_surface(materials, material, ev.hit, local, weights, s.bands, depth, s.rr_depth,
                                               stream, p.position, p.direction)) {
                    return 0;
                }
                ++depth;
                break;
            }
            case kInteractionMediumCollision: {
                LeafCollision c;
                if (!begin_leaf_collision(scene, ev, p.direction, stream, c)) return 0;
                record_interaction(add, grid, s, tallies, p.from_sun, p.factor, weights, ev.position, track);
                const int32_t column = flux_column(grid, ev.position);
                double* split = p.from_sun ? tallies.grid_direct : tallies.grid_diffuse;
                if (column >= 0) {
                    for (int32_t j = 0; j < s.bands; ++j) {
                        const double a = leaf_absorbed_share(materials, c, j) * weights[j] * p.factor;
                        if (!(a > 0.0)) continue;
                        const int64_t e = static_cast<int64_t>(column) * s.bands + j;
                        add_column_absorption(add, tallies, split, e, a);
                        if (tallies.media != nullptr)
                            add(tallies.media + static_cast<int64_t>(c.medium) * s.bands + j, a);
                    }
                }
                if (!scatter_photon_at_leaf(materials, c, ev.position, weights, s.bands, depth, s.rr_depth, stream,
                                            p)) {
                    return 0;
                }
                ++depth;
                break;
            }
            default:
                // Escape: the power leaves the column of the last interaction
                // and the scene, whatever its direction.
                if (depth >= 1 && track.prev >= 0)
                    add_band_power(add, tallies.up, track.prev, s.bands, p.factor, weights);
                if (p.met) add_photon_bands(add, tallies.escaped, s.bands, p.factor, weights);
                return 0;
        }
    }
    return 0;
}

}  // namespace orvik
