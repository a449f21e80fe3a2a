// The steps of the forward and flux photon bodies in scenes with optical
// turbid media, written once for every backend: boundary and tile-wall
// crossings, and absorption and scattering at a leaf; the next event comes
// from next_medium_interaction (core/shading/next_interaction.h).
//
// Besides the tracer of photon_walk.h, the bodies read the media through a
// Media:
//   the Media of next_medium_interaction (core/shading/next_interaction.h);
//   MediumTableView table() const;  SceneHeights heights() const;
//   float tile_x() const;  float tile_y() const;  int32_t num_repetitions() const;
//   int32_t boundary_medium(const ClosestHit& hit, uint32_t& status) const;  -1: none
//   medium::RegionStack regions_at(Vec3f o, Vec3f d, float tmin, uint32_t& status) const;
//   float sky_transmittance(Vec3f o, Vec3f v, uint32_t& status) const;  exp(-optical depth) to the sky
// Region queries set failure bits (core/transport_failure.h) in the status
// word; the photon then ends.
#pragma once

#include <cstdint>

#include "core/shading/coincident_boundaries.h"
#include "core/device/region_stack.h"
#include "core/shading/free_path.h"
#include "core/shading/leaf_angle.h"
#include "core/shading/next_interaction.h"
#include "core/shading/repetition.h"
#include "core/transport/photon_walk.h"
#include "core/transport_failure.h"

namespace orvik {

// Keeps a repetitive photon of a turbid scene inside the tile before its
// next event (see keep_in_tile), reading the regions around it anew when it
// moved. The tile walls wrap photons that leave the tile, so one outside it
// that entered it would be sent a tile further out; the 2e-4 step after a
// leaf collision near a wall carried photons out unwrapped, where their
// absorption had no grid column.
template <class Media>
ORVIK_HD void keep_photon_in_tile(const Media& media, PhotonState& p, medium::RegionStack& regions, uint32_t& status) {
    if (!p.repetitive) return;
    const Vec3f kept = keep_in_tile(p.position, p.direction, media.tile_x(), media.tile_y());
    if (kept.x == p.position.x && kept.y == p.position.y) return;
    p.position = kept;
    regions = media.regions_at(p.position, p.direction, 0.0f, status);
}

// Moves a photon across the tile wall of a next-interaction event onto the
// opposite wall (wrap_into_tile), counts the wrap where it spends a
// repetition (wall_spends_repetition; see note_photon_interaction) and queries the
// regions that enclose it anew. The photon stays on the wall: a step past it
// could carry it through a surface just beyond (photons went through the
// ground where it meets the wall).
template <class Media>
ORVIK_HD void cross_tile_wall(const Media& media, const Interaction& ev, PhotonState& p, medium::RegionStack& regions,
                              uint32_t& status) {
    const Vec3f crossing = p.position + p.direction * ev.wall_distance;
    if (wall_spends_repetition(crossing, p.direction, media.heights())) ++p.wraps;
    p.position = wrap_into_tile(crossing, p.direction, ev.wall_axis, media.tile_x(), media.tile_y());
    p.on_wall = true;
    // From 1e-4 on: a boundary on the wall is not crossed here.
    regions = media.regions_at(p.position, p.direction, kRayStart, status);
}

// Handles the events that only move a photon on: a tile wall (as
// cross_tile_wall) or a medium boundary (the regions are updated, the photon
// steps 2e-4 past it). Returns false when the photon ends there, with a
// failure in status (a dropped photon would bias every tally): more than
// kPhotonMaxCrossings boundaries, a crossing into more regions than the
// stack holds or a failed region query. `crossings` counts the boundaries
// of this photon.
template <class Media>
ORVIK_HD bool pass_photon_boundary(const Media& media, const Interaction& ev, PhotonState& p,
                                   medium::RegionStack& regions, int32_t& crossings, uint32_t& status) {
    if (ev.kind == kInteractionTileWall) {
        cross_tile_wall(media, ev, p, regions, status);
        return status == 0;
    }
    if (++crossings > kPhotonMaxCrossings) {
        status = with_failure(status, TransportFailureCode::boundary_traversal_limit);
        return false;
    }
    if (cross_boundary(media, regions, ev.medium, ev.key, ev.position, p.direction, status) ==
        medium::RegionCrossingStatus::overflow) {
        status = with_failure(status, TransportFailureCode::active_region_capacity);
        return false;
    }
    p.position = ev.position + p.direction * kRayStepOff;
    return true;
}

// Moves a photon on to its next event that is no tile wall or medium
// boundary (passing those on the way) and sets it in ev. Returns false when
// the photon ends on the way: a failed region query, a crossing the stack
// refuses or more than kPhotonMaxCrossings boundaries (their bits in
// status).
template <class Tracer, class Media>
ORVIK_HD bool next_photon_event(const Tracer& tracer, const Media& media, PhotonState& p, medium::RegionStack& regions,
                                int32_t& crossings, Pcg32& stream, uint32_t& status, Interaction& ev) {
    for (;;) {
        keep_photon_in_tile(media, p, regions, status);
        if (status != 0) return false;
        const ClosestHit hit = photon_closest_hit(tracer, p);
        ev = next_medium_interaction(media, hit, p.position, p.direction, regions, p.wraps, p.repetitions, stream,
                                     status);
        if (status != 0) return false;
        if (ev.kind != kInteractionTileWall && ev.kind != kInteractionMediumBoundary) {
            note_photon_interaction(p);
            return true;
        }
        if (!pass_photon_boundary(media, ev, p, regions, crossings, status)) return false;
    }
}

// A leaf met inside an optical turbid medium.
struct LeafCollision {
    int32_t medium = -1;
    const SceneMaterial* material = nullptr;  // the medium's boundary material
    LeafNormalSample leaf;                    // normal turned to face the photon
    ShadingFrame frame;                       // around the turned normal
    Vec3f wo;                                 // local direction back along the photon
    ShadingContext site;                      // the collision point
};

// Samples the leaf of a collision event for a photon travelling along
// `direction`. Returns false (the photon ends) when the medium or its
// material does not exist.
ORVIK_HD inline bool begin_leaf_collision(const PhotonSceneView& scene, const Interaction& ev, Vec3f direction,
                                          Pcg32& stream, LeafCollision& c) {
    c.medium = ev.medium;
    if (c.medium < 0 || c.medium >= scene.medium_count) return false;
    const OpticalTurbidMediumRecord& medium = scene.media[c.medium];
    if (medium.material_id < 0 || medium.material_id >= scene.material_count) return false;
    c.material = &scene.material_list[medium.material_id];
    c.leaf = sample_projected_leaf_normal(medium, direction, stream);
    c.frame = make_frame(c.leaf.facing);
    const Vec3f back = -direction;
    c.wo = Vec3f{dot(c.frame.tangent, back), dot(c.frame.bitangent, back), dot(c.frame.normal, back)};
    c.site = make_point_context(ev.position, ev.key, c.material->closure_index);
    c.site.shading_normal = c.leaf.facing;
    c.site.geometric_normal = c.leaf.facing;
    return true;
}

// The share of a photon's power in band j that a leaf absorbs.
ORVIK_HD inline double leaf_absorbed_share(const MaterialTablesView& materials, const LeafCollision& c, int32_t j) {
    const double kept = 1.0 - field_surface_albedo(materials, *c.material, j, c.leaf.flipped, c.site);
    return 0.0 < kept ? kept : 0.0;
}

// Scatters a photon at a leaf: samples the material as a surface facing the
// photon with its normal as the outgoing direction, multiplies
// weights[0 .. bands) by f |cos| / density (a 32-bit factor), plays Russian
// roulette when depth >= rr_depth and, when the photon lives, sets direction
// and position (the collision point stepped 2e-4 along it). Returns false
// when the photon ends.
ORVIK_HD inline bool scatter_photon_at_leaf(const MaterialTablesView& materials, const LeafCollision& c,
                                            Vec3f collision, double* weights, int32_t bands, int32_t depth,
                                            int32_t rr_depth, Pcg32& stream, PhotonState& p) {
    const SceneMaterial& material = *c.material;
    SurfaceScatterSite at;
    at.materials = &materials;
    at.material = &material;
    at.site = &c.site;
    at.side = c.leaf.flipped;
    // The lobe is drawn about the leaf normal as the outgoing direction.
    at.first = Vec3f{0.0f, 0.0f, 1.0f};
    const auto value = [&](int32_t j, Vec3f wi) {
        return evaluate_field_surface(materials, material, j, c.wo, wi, c.leaf.flipped, false, c.site, false);
    };
    Vec3f wi;
    if (!scatter_step(at, value, weights, bands, kPhotonLiveWeight, depth, rr_depth, stream, wi)) return false;
    const Vec3f world = rotate_to_normal_frame(wi, c.leaf.facing);
    p.direction = world;
    p.position = collision + world * kRayStepOff;
    return true;
}

}  // namespace orvik
