/*
 * Follows one photon from its start through its interactions and adds the power it leaves behind
 * to the tallies. Both trace functions start the photon, loop over its next hit and hand each
 * interaction to an event function, which deposits absorbed power, estimates the light sent to the
 * observation directions and then scatters the photon. Deposits come first because they need the
 * weights and direction with which the photon arrived. The turbid loop also carries the regions
 * around the photon and a status word that must stay zero for the walk to go on.
 */
#include "backends/cpu/forward_photon.h"

#include "backends/cpu/scene_trace.h"
#include "backends/cpu/shading/field_surface.h"
#include "backends/cpu/sky_transmittance.h"
#include "backends/cpu/shading/leaf_angle.h"
#include "backends/cpu/shading/shading_context.h"
#include "core/device/ray_offset.h"
#include "core/surface_model_id.h"

#include <algorithm>
#include <cmath>

namespace orvik::embree {
namespace {

// Length of a BRF visibility ray, units of |direction|.
constexpr float kObservationRayLength = 1e16f;
// Below this cosine an observation direction grazes the surface.
constexpr float kMinObservationCosine = 1e-6f;

int32_t clamped_cell(float coordinate, float cell_size, int32_t count) {
    const float f = coordinate / cell_size;
    // !(f > 0) also catches NaN, so no invalid conversion reaches the int.
    if (!(f > 0.0f)) return 0;
    // Tested before the cast, so huge or infinite quotients never reach the integer conversion.
    if (f >= static_cast<float>(count)) return count - 1;
    return static_cast<int32_t>(f);
}

// Returns the share of light leaving `from` along unit v that leaves the
// scene: 0 behind an opaque surface, exp(-optical depth) through media.
float observation_transmittance(const MediumBoundaryScene& boundaries, Vec3f from, Vec3f v) {
    // Without media the answer is a plain yes or no, so one occlusion query is enough.
    if (boundaries.media.count <= 0) {
        return occluded_repetitive(boundaries, from, v, kObservationRayLength) ? 0.0f : 1.0f;
    }
    uint32_t status = 0;
    const float t = sky_transmittance(boundaries, from, v, status);
    // A failed query counts as fully blocked: the direction loses this contribution, but the
    // photon itself carries on.
    return status == 0 ? t : 0.0f;
}

// Power scattered at a site towards each observation direction (next-event
// estimation): f |cos| towards v times the transmittance along v. `value`
// gives f for a band and a local direction; `origin_of` the start of the
// observation ray for v.
template <class Value, class Origin>
void add_brf(const MediumBoundaryScene& boundaries, const ShadingFrame& frame, const ForwardPhotonSettings& s,
             double factor, const double* weights, double* brf, const Value& value, const Origin& origin_of) {
    for (int32_t k = 0; k < s.num_brf_dirs; ++k) {
        const Vec3f v{s.brf_directions[3 * k], s.brf_directions[3 * k + 1], s.brf_directions[3 * k + 2]};
        // The negated test skips horizontal and downward directions as well as a NaN z.
        if (!(v.z > 0.0f)) continue;
        const Vec3f vi = frame.to_local(v);
        const float cos_v = std::fabs(vi.z);
        if (cos_v < kMinObservationCosine) continue;
        // The ray query comes after the cheap tests and runs once per direction, since its result
        // serves all bands.
        const float transmittance = observation_transmittance(boundaries, origin_of(v), v);
        if (!(transmittance > 0.0f)) continue;
        for (int32_t j = 0; j < s.bands; ++j) {
            // For example, f = 0.1, weight 0.5, cosine 0.8, transmittance 1 and factor 2 add 0.08.
            // The test below also keeps NaN out of the tally.
            const double b = value(j, vi) * weights[j] * static_cast<double>(cos_v) * transmittance * factor;
            if (b > 0.0) brf[static_cast<int64_t>(k) * s.bands + j] += b;
        }
    }
}

}  // namespace

int32_t forward_grid_cell(const ForwardGrid& grid, Vec3f point) {
    if (grid.nx < 1 || grid.ny < 1 || grid.layers < 1) return -1;
    const int32_t ix = clamped_cell(point.x, grid.cell_w, grid.nx);
    const int32_t iy = clamped_cell(point.y, grid.cell_h, grid.ny);
    // Fallback for a z that no layer holds. A NaN fails the comparison and so takes the top layer.
    int32_t layer = point.z < grid.layer_heights[0] ? 0 : grid.layers - 1;
    for (int32_t l = 0; l < grid.layers; ++l) {
        // Half-open intervals give a shared boundary to the upper layer. With heights 0, 1, 2, z =
        // 1 falls in layer 1; z = 2 matches no layer and keeps the fallback, also layer 1.
        if (grid.layer_heights[l] <= point.z && point.z < grid.layer_heights[l + 1]) {
            layer = l;
            break;
        }
    }
    // x varies fastest, then y, then the layer: nx = 4, ny = 3, layer 1, iy = 2, ix = 3 gives (3 +
    // 2) x 4 + 3 = 23.
    return (layer * grid.ny + iy) * grid.nx + ix;
}

namespace {

// Books the photon's remaining power when it leaves the scene. `escaped` takes it whatever the
// direction, so upward power enters both tallies when both are present.
void add_escape(const PhotonState& p, int32_t bands, const double* weights, double* albedo, double* escaped) {
    for (int32_t j = 0; j < bands; ++j) {
        const double e = p.factor * weights[j];
        if (!(e > 0.0)) continue;
        if (escaped != nullptr) escaped[j] += e;
        // Only upward light leaves as albedo.
        if (albedo != nullptr && p.direction.z > 0.0f) albedo[j] += e;
    }
}

// Absorption, BRF estimate and scattering at a surface hit. Returns false
// when the photon ends there.
bool forward_surface_event(const SceneTables& tables, const MaterialTablesView& materials,
                           const MediumBoundaryScene& boundaries, const ClosestHit& hit, const ForwardGrid& grid,
                           const ForwardPhotonSettings& s, const ForwardTallies& tallies, double* weights,
                           double* absorbed, int32_t depth, Pcg32& stream, PhotonState& p) {
    const SceneMaterial& material = photon_material(tables, hit.material_id);
    // Built from the incoming direction, so it has to precede the scattering call, which receives
    // p.direction to overwrite.
    const SurfaceHitFrame local = make_surface_hit_frame(hit, p.direction);
    const ShadingContext site = make_hit_context(hit, 0, materials.band_wavelength(0));

    // The terrain takes its own absorption; everything else goes to the grid
    // cell and the leaf of the hit.
    const bool on_terrain = s.terrain_instance_id >= 0 && hit.instance_index == s.terrain_instance_id;
    // Cell -1 keeps terrain hits out of the grid even when there is no terrain tally; their
    // absorption is then not recorded.
    const int32_t cell = on_terrain ? -1 : forward_grid_cell(grid, load_vec3(hit.position));
    double* split = p.from_sun ? tallies.grid_direct : tallies.grid_diffuse;
    int64_t leaf_row = -1;
    if (!on_terrain && tallies.leaf != nullptr && hit.instance_index >= 0) {
        // An instance whose offset is 10 maps its primitive 3 to row 13. A row outside the table
        // is dropped, which leaves the other tallies unaffected.
        leaf_row = static_cast<int64_t>(tallies.leaf_offsets[hit.instance_index]) + hit.primitive_id;
        if (leaf_row < 0 || leaf_row >= tallies.total_leaves) leaf_row = -1;
    }
    bool any_absorbed = false;
    for (int32_t j = 0; j < s.bands; ++j) {
        const double albedo = field_surface_albedo(materials, material, j, hit.back_face, site);
        // Albedo 0.6, weight 0.5 and factor 2 deposit 0.4.
        const double a = (1.0 - albedo) * weights[j] * p.factor;
        // Stored before the skip below, so the leaf loop reads this hit's value in every band and
        // not one left in the scratch by an earlier hit.
        absorbed[j] = a;
        if (!(a > 0.0)) continue;
        any_absorbed = true;
        if (on_terrain) {
            if (tallies.terrain != nullptr) tallies.terrain[j] += a;
        } else if (cell >= 0) {
            const int64_t e = static_cast<int64_t>(cell) * s.bands + j;
            tallies.grid[e] += a;
            if (split != nullptr) split[e] += a;
        }
    }
    if (leaf_row >= 0 && any_absorbed) {
        for (int32_t j = 0; j < s.bands; ++j) {
            if (absorbed[j] > 0.0) tallies.leaf[leaf_row * s.bands + j] += absorbed[j];
        }
    }

    if (s.num_brf_dirs > 0 && tallies.brf != nullptr) {
        const auto value = [&](int32_t j, Vec3f vi) {
            return evaluate_field_surface(materials, material, j, local.wo, vi, hit.back_face, false, site, true);
        };
        // The start point is offset separately for each direction, because the side of the surface
        // to start on depends on where v points. Without the offset the visibility ray could hit
        // the surface it leaves.
        const auto origin_of = [&](Vec3f v) {
            const float d[3] = {v.x, v.y, v.z};
            float origin[3];
            offset_ray_origin(hit.position, hit.geometric_normal, d, origin);
            return load_vec3(origin);
        };
        add_brf(boundaries, local.frame, s, p.factor, weights, tallies.brf, value, origin_of);
    }
    // Last step of the event: weights, position and direction are handed over for modification, so
    // nothing after this could still read the arriving state.
    return scatter_photon_at_surface(materials, material, hit, local, weights, s.bands, depth, s.rr_depth, stream,
                                     p.position, p.direction);
}

// Absorption and scattering at a leaf collision inside a medium. Returns
// false when the photon ends there.
bool forward_leaf_event(const SceneTables& tables, const MaterialTablesView& materials,
                        const MediumBoundaryScene& boundaries, const Interaction& ev, const ForwardGrid& grid,
                        const ForwardPhotonSettings& s, const ForwardTallies& tallies, double* weights, int32_t depth,
                        Pcg32& stream, PhotonState& p) {
    LeafCollision c;
    // Ending here leaves all tallies untouched. The call also gets the random stream, so its place
    // before the scattering call is part of the photon's random sequence.
    if (!begin_leaf_collision(tables, ev, p.direction, stream, c)) return false;
    const int32_t cell = forward_grid_cell(grid, ev.position);
    double* split = p.from_sun ? tallies.grid_direct : tallies.grid_diffuse;
    for (int32_t j = 0; j < s.bands; ++j) {
        const double albedo = field_surface_albedo(materials, *c.material, j, c.leaf.flipped, c.site);
        // The clamp turns an albedo above 1 into zero absorption instead of a negative deposit.
        const double a = std::max(0.0, 1.0 - albedo) * weights[j] * p.factor;
        if (!(a > 0.0)) continue;
        if (cell >= 0) {
            const int64_t e = static_cast<int64_t>(cell) * s.bands + j;
            if (tallies.grid != nullptr) tallies.grid[e] += a;
            if (split != nullptr) split[e] += a;
        }
        // The same power as in the grid, sorted by medium instead of by cell. The two tallies are
        // alternative views and must not be added together.
        if (tallies.media != nullptr) tallies.media[static_cast<int64_t>(c.medium) * s.bands + j] += a;
    }
    if (s.num_brf_dirs > 0 && tallies.brf != nullptr) {
        // The leaf scatters as the surface it is, facing the photon.
        const auto value = [&](int32_t j, Vec3f vi) {
            return evaluate_field_surface(materials, *c.material, j, c.wo, vi, c.leaf.flipped, false, c.site, false);
        };
        // The collision lies inside a medium and not on a mesh surface, so the observation ray
        // needs no offset.
        const auto origin_of = [&](Vec3f) { return ev.position; };
        add_brf(boundaries, c.frame, s, p.factor, weights, tallies.brf, value, origin_of);
    }
    return scatter_photon_at_leaf(materials, c, ev.position, weights, s.bands, depth, s.rr_depth, stream, p);
}

bool start_forward_photon(const PhotonScene& scene, int64_t photon, const ForwardGrid& grid,
                          const ForwardPhotonSettings& s, double* weights, Pcg32& stream, PhotonState& p) {
    // Passes the full horizontal extent of the grid: 20 cells of 0.5 make a width of 10 world
    // units.
    return start_photon(scene.emission, photon, static_cast<float>(grid.nx) * grid.cell_w,
                        static_cast<float>(grid.ny) * grid.cell_h, s.area_per_photon, s.prob_sun, s.bands, weights,
                        stream, p);
}

}  // namespace

void trace_forward_photon_mesh(const PhotonScene& scene, int64_t photon, const ForwardGrid& grid,
                               const ForwardPhotonSettings& s, const ForwardTallies& tallies, double* scratch) {
    // The first `bands` values of the scratch hold the weights for the whole walk; the second
    // `bands` values are rewritten at each surface hit.
    double* weights = scratch;
    Pcg32 stream;
    PhotonState p;
    if (!start_forward_photon(scene, photon, grid, s, weights, stream, p)) return;
    const SceneTables& tables = *scene.tables;
    const EmbreeTracer& tracer = scene.tracer;
    const MaterialTablesView& materials = scene.materials;
    const MediumBoundaryScene& boundaries = scene.boundaries;
    // The header has no increment because only a surface event uses up depth; passing a tile wall
    // does not.
    for (int32_t depth = 0; depth < s.max_depth;) {
        const ClosestHit hit = photon_closest_hit(tables, tracer, p);
        if (!hit.hit) {
            // A miss may only mean that the photon reached a tile wall, so wrapping is tried
            // before the miss is taken as an escape.
            if (wrap_photon_at_tile_wall(tables, p)) continue;
            add_escape(p, s.bands, weights, tallies.albedo, nullptr);
            return;
        }
        if (!forward_surface_event(tables, materials, boundaries, hit, grid, s, tallies, weights, scratch + s.bands,
                                   depth, stream, p))
            return;
        ++depth;
    }
    // The interaction limit ends the photon; its remaining power is not recorded.
}

uint32_t trace_forward_photon_turbid(const PhotonScene& scene, int64_t photon, const ForwardGrid& grid,
                                     const ForwardPhotonSettings& s, const ForwardTallies& tallies, double* scratch) {
    double* weights = scratch;
    Pcg32 stream;
    PhotonState p;
    if (!start_forward_photon(scene, photon, grid, s, weights, stream, p)) return 0;
    const SceneTables& tables = *scene.tables;
    const EmbreeTracer& tracer = scene.tracer;
    const MaterialTablesView& materials = scene.materials;
    const MediumBoundaryScene& boundaries = scene.boundaries;
    uint32_t status = 0;
    // The regions around the start point must be known before the first step. A failure here
    // returns before anything is added to a tally.
    RegionStack regions = query_active_regions(boundaries, p.position, p.direction, 0.0f, status);
    if (status != 0) return status;
    if (tallies.incident != nullptr) {
        for (int32_t j = 0; j < s.bands; ++j) {
            const double e = p.factor * weights[j];
            if (e > 0.0) tallies.incident[j] += e;
        }
    }
    // Declared outside the loop so that crossings add up over the whole walk and not per step.
    int32_t crossings = 0;
    for (int32_t depth = 0; depth < s.max_depth;) {
        // Comes before the ray query because it may change the photon and its regions, and the hit
        // must be searched from the resulting state.
        keep_photon_in_tile(boundaries, p, regions, status);
        if (status != 0) return status;
        const ClosestHit hit = photon_closest_hit(tables, tracer, p);
        // Sets the surface hit against boundaries, walls and a randomly drawn collision in the
        // media; the kind it returns decides which branch runs.
        const Interaction ev =
            find_next_interaction(boundaries, hit, p.position, p.direction, regions, p.wraps, stream, status);
        if (status != 0) return status;
        switch (ev.kind) {
            case kInteractionTileWall:
            case kInteractionMediumBoundary:
                // Leaves depth unchanged, as nothing was scattered. When the photon cannot go on,
                // the status is returned as it stands.
                if (!pass_photon_boundary(boundaries, ev, p, regions, crossings, status)) return status;
                break;
            case kInteractionSurface:
                if (!forward_surface_event(tables, materials, boundaries, ev.hit, grid, s, tallies, weights,
                                           scratch + s.bands, depth, stream, p)) {
                    return 0;
                }
                ++depth;
                break;
            case kInteractionMediumCollision:
                if (!forward_leaf_event(tables, materials, boundaries, ev, grid, s, tallies, weights, depth, stream, p))
                    return 0;
                ++depth;
                break;
            // Any other kind means that nothing more lies ahead, so the photon leaves the scene.
            default: add_escape(p, s.bands, weights, tallies.albedo, tallies.escaped); return 0;
        }
    }
    // Reaching the interaction limit is a normal end, not a failure, hence status 0.
    return 0;
}

}  // namespace orvik::embree
