// Per-photon bodies of the forward fPAR and BRF tracer, written once for
// every backend: one photon from the sun or the sky through its surface hits
// (and, in scenes with optical turbid media, its leaf collisions) until it
// escapes, is ended by Russian roulette or reaches the interaction limit,
// adding the power it deposits to the tallies.
//
// Every deposit is factor x weight (x the absorbed or scattered fraction),
// factor being the photon's power factor (area per photon over the chosen
// source's probability), so tallies carry absolute power.
#pragma once

#include <cmath>
#include <cstdint>

#include "core/transport/photon_turbid_walk.h"
#include "core/transport/photon_walk.h"

namespace orvik {

// The layered grid of absorbed power.
struct ForwardGrid {
    int32_t nx = 0;
    int32_t ny = 0;
    int32_t layers = 0;
    float cell_w = 0.0f;  // world units
    float cell_h = 0.0f;
    const float* layer_heights = nullptr;  // layers + 1 increasing boundaries in z
};

namespace forward_photon_detail {

ORVIK_HD inline int32_t clamped_cell(float coordinate, float cell_size, int32_t count) {
    const float f = coordinate / cell_size;
    // !(f > 0) also catches NaN, so no invalid conversion reaches the int.
    if (!(f > 0.0f)) return 0;
    if (f >= static_cast<float>(count)) return count - 1;
    return static_cast<int32_t>(f);
}

}  // namespace forward_photon_detail

// Returns the grid cell ((layer x ny + iy) x nx + ix) of a point: x and y
// truncated to cells and clamped to the edge cells, the layer whose
// [lower, upper) holds z, else layer 0 below the grid and the top layer above
// it (or for a NaN z). -1 only for a grid without cells.
ORVIK_HD inline int32_t forward_grid_cell(const ForwardGrid& grid, Vec3f point) {
    using forward_photon_detail::clamped_cell;
    if (grid.nx < 1 || grid.ny < 1 || grid.layers < 1) return -1;
    const int32_t ix = clamped_cell(point.x, grid.cell_w, grid.nx);
    const int32_t iy = clamped_cell(point.y, grid.cell_h, grid.ny);
    int32_t layer = point.z < grid.layer_heights[0] ? 0 : grid.layers - 1;
    for (int32_t l = 0; l < grid.layers; ++l) {
        if (grid.layer_heights[l] <= point.z && point.z < grid.layer_heights[l + 1]) {
            layer = l;
            break;
        }
    }
    return (layer * grid.ny + iy) * grid.nx + ix;
}

// How one photon is traced.
struct ForwardPhotonSettings {
    double area_per_photon = 0.0;  // world units squared
    float prob_sun = 1.0f;         // probability of a sun photon (1 without a sky)
    int32_t bands = 0;
    int32_t max_depth = 0;  // most surface interactions
    int32_t rr_depth = 0;   // interactions from which Russian roulette applies
    int32_t terrain_instance_id = -1;  // instance whose absorption is terrain; negative: none
    const float* brf_directions = nullptr;  // 3 values per direction, pointing away from the surface
    int32_t num_brf_dirs = 0;
};

// The tallies a photon adds to; a null pointer is an absent tally.
struct ForwardTallies {
    double* grid = nullptr;          // [cell][band]
    double* grid_direct = nullptr;   // [cell][band], sun photons
    double* grid_diffuse = nullptr;  // [cell][band], sky photons
    double* media = nullptr;         // [medium][band] absorbed by leaves; turbid scenes
    double* escaped = nullptr;       // [band] leaving the scene
    double* incident = nullptr;      // [band] emitted
    double* brf = nullptr;           // [direction][band]
    double* albedo = nullptr;        // [band]: power escaping upwards
    double* terrain = nullptr;       // [band]
    // [leaf][band], leaf = leaf_offsets[instance] + primitive.
    double* leaf = nullptr;
    const int32_t* leaf_offsets = nullptr;
    int64_t total_leaves = 0;
};

namespace forward_photon_detail {

// Length of a BRF visibility ray, units of |direction|.
inline constexpr float kObservationRayLength = 1e16f;
// Below this cosine an observation direction grazes the surface.
inline constexpr float kMinObservationCosine = 1e-6f;

// Power scattered at a site towards each observation direction (next-event
// estimation): f |cos| towards v times the transmittance along v. `value`
// gives f for a band and a local direction; `origin_of` the start of the
// observation ray for v; `transmittance(from, v)` the share of light leaving
// `from` along v that leaves the scene, asked only where some band's f is not
// 0 (a Lambertian seen from its other side sends nothing to trace for).
template <class Add, class Transmittance, class Value, class Origin>
ORVIK_HD void add_brf(const Add& add, const Transmittance& transmittance_of, const ShadingFrame& frame,
                      const ForwardPhotonSettings& s, double factor, const double* weights, double* brf,
                      const Value& value, const Origin& origin_of) {
    for (int32_t k = 0; k < s.num_brf_dirs; ++k) {
        const Vec3f v{s.brf_directions[3 * k], s.brf_directions[3 * k + 1], s.brf_directions[3 * k + 2]};
        if (!(v.z > 0.0f)) continue;
        const Vec3f vi = frame.to_local(v);
        const float cos_v = std::fabs(vi.z);
        if (cos_v < kMinObservationCosine) continue;
        // Bands before the first that scatters add nothing; its f is kept.
        int32_t first = 0;
        float f = 0.0f;
        for (; first < s.bands && f == 0.0f; ++first) f = value(first, vi);
        if (f == 0.0f) continue;
        --first;
        const float transmittance = transmittance_of(origin_of(v), v);
        if (!(transmittance > 0.0f)) continue;
        for (int32_t j = first; j < s.bands; ++j) {
            const double b =
                (j == first ? f : value(j, vi)) * weights[j] * static_cast<double>(cos_v) * transmittance * factor;
            if (b > 0.0) add(brf + static_cast<int64_t>(k) * s.bands + j, b);
        }
    }
}

// Adds an escaping photon's power to `escaped` and, when it leaves upwards,
// to `albedo` (either may be null).
template <class Add>
ORVIK_HD void add_escape(const Add& add, const PhotonState& p, int32_t bands, const double* weights, double* albedo,
                         double* escaped) {
    for (int32_t j = 0; j < bands; ++j) {
        const double e = p.factor * weights[j];
        if (!(e > 0.0)) continue;
        if (escaped != nullptr) add(escaped + j, e);
        // Only upward light leaves as albedo.
        if (albedo != nullptr && p.direction.z > 0.0f) add(albedo + j, e);
    }
}

// Absorption, BRF estimate and scattering at a surface hit; `absorbed` is
// scratch of s.bands values. Returns false when the photon ends there.
template <class Add, class Transmittance>
ORVIK_HD bool forward_surface_event(const Add& add, const PhotonSceneView& scene, const Transmittance& transmittance_of,
                                    const ClosestHit& hit, const ForwardGrid& grid, const ForwardPhotonSettings& s,
                                    const ForwardTallies& tallies, double* weights, double* absorbed, int32_t depth,
                                    Pcg32& stream, PhotonState& p) {
    const MaterialTablesView& materials = scene.materials;
    const SceneMaterial& material = photon_material(scene, hit.material_id);
    const SurfaceHitFrame local = make_surface_hit_frame(hit, p.direction);
    const ShadingContext site = make_hit_context(hit, 0, materials.band_wavelength(0));

    // The terrain takes its own absorption; everything else goes to the grid
    // cell and the leaf of the hit.
    const bool on_terrain = s.terrain_instance_id >= 0 && hit.instance_index == s.terrain_instance_id;
    const int32_t cell = on_terrain ? -1 : forward_grid_cell(grid, load_vec3(hit.position));
    double* split = p.from_sun ? tallies.grid_direct : tallies.grid_diffuse;
    int64_t leaf_row = -1;
    if (!on_terrain && tallies.leaf != nullptr && hit.instance_index >= 0) {
        leaf_row = static_cast<int64_t>(tallies.leaf_offsets[hit.instance_index]) + hit.primitive_id;
        if (leaf_row < 0 || leaf_row >= tallies.total_leaves) leaf_row = -1;
    }
    // The closure of the first bands, evaluated once for the absorption and
    // every BRF direction (a surface the run resolved reads its records).
    constexpr int32_t kSharedClosureBands = 4;
    ClosureEvaluation closures[kSharedClosureBands];
    const bool shared_closures =
        material.type == kMaterialRegisteredSurface && materials.diffuse_surface(material) == nullptr;
    bool any_absorbed = false;
    for (int32_t j = 0; j < s.bands; ++j) {
        double albedo = 0.0;
        if (j < kSharedClosureBands && shared_closures) {
            closures[j] =
                evaluate_surface_closure(materials, material, band_context(materials, site, j, hit.back_face));
            albedo = field_closure_albedo(material, closures[j]);
        } else {
            albedo = field_surface_albedo(materials, material, j, hit.back_face, site);
        }
        const double a = (1.0 - albedo) * weights[j] * p.factor;
        absorbed[j] = a;
        if (!(a > 0.0)) continue;
        any_absorbed = true;
        if (on_terrain) {
            if (tallies.terrain != nullptr) add(tallies.terrain + j, a);
        } else if (cell >= 0) {
            const int64_t e = static_cast<int64_t>(cell) * s.bands + j;
            add(tallies.grid + e, a);
            if (split != nullptr) add(split + e, a);
        }
    }
    if (leaf_row >= 0 && any_absorbed) {
        for (int32_t j = 0; j < s.bands; ++j) {
            if (absorbed[j] > 0.0) add(tallies.leaf + leaf_row * s.bands + j, absorbed[j]);
        }
    }

    if (s.num_brf_dirs > 0 && tallies.brf != nullptr) {
        const auto value = [&](int32_t j, Vec3f vi) {
            if (j < kSharedClosureBands && shared_closures) {
                return field_closure_value(material, closures[j], local.wo, vi, hit.back_face,
                                           band_context(materials, site, j, hit.back_face), true);
            }
            return evaluate_field_surface(materials, material, j, local.wo, vi, hit.back_face, false, site, true);
        };
        const auto origin_of = [&](Vec3f v) {
            const float d[3] = {v.x, v.y, v.z};
            float origin[3];
            offset_ray_origin(hit.position, hit.geometric_normal, d, origin);
            return load_vec3(origin);
        };
        add_brf(add, transmittance_of, local.frame, s, p.factor, weights, tallies.brf, value, origin_of);
    }
    // The interaction limit ends the photon here whatever the scattering
    // draws: nothing after it is recorded.
    if (depth + 1 >= s.max_depth) return false;
    return scatter_photon_at_surface(materials, material, hit, local, weights, s.bands, depth, s.rr_depth, stream,
                                     p.position, p.direction);
}

// Emits photon `photon` over the grid's extent (start_photon).
ORVIK_HD inline bool start_forward_photon(const PhotonSceneView& scene, int64_t photon, const ForwardGrid& grid,
                                          const ForwardPhotonSettings& s, double* weights, Pcg32& stream,
                                          PhotonState& p) {
    return start_photon(scene.emission, photon, static_cast<float>(grid.nx) * grid.cell_w,
                        static_cast<float>(grid.ny) * grid.cell_h, s.area_per_photon, s.prob_sun, s.bands, weights,
                        stream, p);
}

}  // namespace forward_photon_detail

// Traces photon `photon` of a scene without optical turbid media. `scratch`
// is the caller's storage of 2 x settings.bands values (the photon's band
// weights, then its absorbed power at a hit). Its power counts as incident
// where it first meets the scene (count_photon_incident), an escape after
// that as escaped, where those tallies are given.
template <class Tracer, class Add = PlainPhotonAdd>
ORVIK_HD void trace_forward_photon_mesh(const PhotonSceneView& scene, const Tracer& tracer, int64_t photon,
                                        const ForwardGrid& grid, const ForwardPhotonSettings& s,
                                        const ForwardTallies& tallies, double* scratch, const Add& add = Add{}) {
    using namespace forward_photon_detail;
    double* weights = scratch;
    Pcg32 stream;
    PhotonState p;
    if (!start_forward_photon(scene, photon, grid, s, weights, stream, p)) return;
    const auto transmittance = [&](Vec3f from, Vec3f v) {
        return tracer.occluded_through_tiles(from, v, kObservationRayLength) ? 0.0f : 1.0f;
    };
    for (int32_t depth = 0; depth < s.max_depth;) {
        const ClosestHit hit = photon_closest_hit(tracer, p);
        if (!hit.hit) {
            if (wrap_photon_at_tile_wall(scene, p)) continue;
            if (p.met) add_escape(add, p, s.bands, weights, tallies.albedo, tallies.escaped);
            return;
        }
        count_photon_incident(add, tallies.incident, s.bands, weights, p);
        note_photon_interaction(p);
        if (!forward_surface_event(add, scene, transmittance, hit, grid, s, tallies, weights, scratch + s.bands, depth,
                                   stream, p)) {
            return;
        }
        ++depth;
    }
    // The interaction limit ends the photon; its remaining power is not recorded.
}

namespace forward_photon_detail {

// Absorption, BRF estimate and scattering at a leaf collision inside a
// medium. Returns false when the photon ends there.
template <class Add, class Transmittance>
ORVIK_HD bool forward_leaf_event(const Add& add, const PhotonSceneView& scene, const Transmittance& transmittance_of,
                                 const Interaction& ev, const ForwardGrid& grid, const ForwardPhotonSettings& s,
                                 const ForwardTallies& tallies, double* weights, int32_t depth, Pcg32& stream,
                                 PhotonState& p) {
    const MaterialTablesView& materials = scene.materials;
    LeafCollision c;
    if (!begin_leaf_collision(scene, ev, p.direction, stream, c)) return false;
    const int32_t cell = forward_grid_cell(grid, ev.position);
    double* split = p.from_sun ? tallies.grid_direct : tallies.grid_diffuse;
    for (int32_t j = 0; j < s.bands; ++j) {
        const double a = leaf_absorbed_share(materials, c, j) * weights[j] * p.factor;
        if (!(a > 0.0)) continue;
        if (cell >= 0) {
            const int64_t e = static_cast<int64_t>(cell) * s.bands + j;
            if (tallies.grid != nullptr) add(tallies.grid + e, a);
            if (split != nullptr) add(split + e, a);
        }
        if (tallies.media != nullptr) add(tallies.media + static_cast<int64_t>(c.medium) * s.bands + j, a);
    }
    if (s.num_brf_dirs > 0 && tallies.brf != nullptr) {
        // The leaf scatters as the surface it is, facing the photon.
        const auto value = [&](int32_t j, Vec3f vi) {
            return evaluate_field_surface(materials, *c.material, j, c.wo, vi, c.leaf.flipped, false, c.site, false);
        };
        const auto origin_of = [&](Vec3f) { return ev.position; };
        add_brf(add, transmittance_of, c.frame, s, p.factor, weights, tallies.brf, value, origin_of);
    }
    if (depth + 1 >= s.max_depth) return false;  // the interaction limit: nothing after it is recorded
    return scatter_photon_at_leaf(materials, c, ev.position, weights, s.bands, depth, s.rr_depth, stream, p);
}

}  // namespace forward_photon_detail

// Traces photon `photon` of a scene with optical turbid media: surfaces as
// the mesh body (absorption also split by source into grid_direct and
// grid_diffuse), leaf collisions inside the media (absorption into the grid
// and the medium's row, then scattering at the leaf), medium boundaries and
// tile walls; a photon's power counts as incident where it first meets the
// scene, an escape after that as escaped. BRF estimates see the sky through the media
// (Media::sky_transmittance, 0 where its walk fails). Returns the photon's status word: the failure bits of a region
// query that could not locate the enclosing media, of a crossing into more
// regions than the stack holds or of more than kPhotonMaxCrossings
// crossings (the photon then ends), else 0.
template <class Tracer, class Media, class Add = PlainPhotonAdd>
ORVIK_HD uint32_t trace_forward_photon_turbid(const PhotonSceneView& scene, const Tracer& tracer, const Media& media,
                                              int64_t photon, const ForwardGrid& grid, const ForwardPhotonSettings& s,
                                              const ForwardTallies& tallies, double* scratch, const Add& add = Add{}) {
    using namespace forward_photon_detail;
    double* weights = scratch;
    Pcg32 stream;
    PhotonState p;
    if (!start_forward_photon(scene, photon, grid, s, weights, stream, p)) return 0;
    uint32_t status = 0;
    medium::RegionStack regions = media.regions_at(p.position, p.direction, 0.0f, status);
    if (status != 0) return status;
    const auto transmittance = [&](Vec3f from, Vec3f v) {
        uint32_t failed = 0;
        const float t = media.sky_transmittance(from, v, failed);
        return failed == 0 ? t : 0.0f;
    };
    int32_t crossings = 0;
    for (int32_t depth = 0; depth < s.max_depth;) {
        Interaction ev;
        if (!next_photon_event(tracer, media, p, regions, crossings, stream, status, ev)) return status;
        if (ev.kind == kInteractionSurface || ev.kind == kInteractionMediumCollision) {
            count_photon_incident(add, tallies.incident, s.bands, weights, p);
        }
        switch (ev.kind) {
            case kInteractionSurface:
                if (!forward_surface_event(add, scene, transmittance, ev.hit, grid, s, tallies, weights,
                                           scratch + s.bands, depth, stream, p)) {
                    return 0;
                }
                ++depth;
                break;
            case kInteractionMediumCollision:
                if (!forward_leaf_event(add, scene, transmittance, ev, grid, s, tallies, weights, depth, stream, p)) {
                    return 0;
                }
                ++depth;
                break;
            default:
                if (p.met) add_escape(add, p, s.bands, weights, tallies.albedo, tallies.escaped);
                return 0;
        }
    }
    return 0;
}

}  // namespace orvik
