// The steps that the forward and flux photon bodies share on mesh surfaces,
// written once for every backend: emission of a photon, its closest hit,
// the tile-wall wrap of repetitive scenes and the scattering at a surface
// hit (direction, weight update and Russian roulette).
//
// A body reads the scene through a PhotonSceneView and the geometry through
// a tracer offering
//   ClosestHit closest(Vec3f o, Vec3f d, float tmin, float tmax) const;  expanded hit
//   bool occluded_through_tiles(Vec3f o, Vec3f d, float distance) const;
//   int32_t boundary_medium_of_material(int32_t material) const;  -1: none
// and adds to its tallies through an Add: add(double* at, double value)
// (plain on a worker's own rows, atomic on a shared device tally).
#pragma once

#include <cstdint>

#include "core/device/constants.h"
#include "core/device/host_device.h"
#include "core/device/optical_turbid_medium.h"
#include "core/device/ray_offset.h"
#include "core/device/vec3.h"
#include "core/ray_query.h"
#include "core/scene/material.h"
#include "core/shading/emission.h"
#include "core/shading/field_surface.h"
#include "core/shading/frame.h"
#include "core/shading/material_tables.h"
#include "core/shading/pcg32.h"
#include "core/shading/repetition.h"
#include "core/shading/shading_context.h"
#include "core/shading/surface_scatter.h"

namespace orvik {

// Far end of a photon segment's closest-hit search (it starts at
// kRayStart), units of |direction|.
inline constexpr float kPhotonHitEnd = 1e30f;
// A band weight at or below this share of the photon's emitted weight
// carries no power worth tracing (start_photon makes the largest emitted
// band weight 1, so the cut does not depend on the source's unit).
inline constexpr double kPhotonLiveWeight = 1e-8;
// Most medium-boundary crossings of one photon.
inline constexpr int32_t kPhotonMaxCrossings = 128;

// Adds to a tally element owned by one worker.
struct PlainPhotonAdd {
    ORVIK_HD void operator()(double* at, double value) const { *at += value; }
};

// What the photon bodies read of a scene besides its geometry.
struct PhotonSceneView {
    MaterialTablesView materials;
    EmissionSceneView emission;
    const SceneMaterial* material_list = nullptr;
    int32_t material_count = 0;
    const OpticalTurbidMediumRecord* media = nullptr;
    int32_t medium_count = 0;
    float tile_x = 0.0f;  // repetitive tile; <= 0 switches the wrap off
    float tile_y = 0.0f;
    SceneHeights heights;  // of the scene bounds: where the wrap stops
    SceneMaterial absorbing{};  // what a material outside the table reads
};

// Returns material `id` of the view, or a default (non-Surface) material
// that absorbs everything when id lies outside the table.
ORVIK_HD inline const SceneMaterial& photon_material(const PhotonSceneView& scene, int32_t id) {
    return id >= 0 && id < scene.material_count ? scene.material_list[id] : scene.absorbing;
}

// The state of one photon between events.
struct PhotonState {
    double factor = 0.0;  // power factor: area per photon over the source probability
    bool from_sun = true;
    Vec3f position;
    Vec3f direction;  // unit travel direction
    int32_t wraps = 0;        // walls counted against `repetitions`
    int32_t repetitions = 0;  // walls the photon may wrap through now
    int32_t scene_repetitions = 0;  // the scene's count, in force from the first interaction
    bool interacted = false;
    bool met = false;  // met the scene: its power counted as incident
    bool repetitive = false;
    bool on_wall = false;  // just wrapped onto a tile wall
};

// Starts the repetition count of a photon at its first interaction. The
// walls it crossed before, on its straight way in from the source, spend
// none: that descent through a periodic scene is exact whatever the count,
// and only kMaxTileWraps bounds it.
ORVIK_HD inline void note_photon_interaction(PhotonState& p) {
    if (p.interacted) return;
    p.interacted = true;
    p.wraps = 0;
    p.repetitions = p.scene_repetitions;
}

// Emits photon `photon` over the extent_x x extent_y tile (world units):
// seeds `stream`, writes the band weights (bands values) and the state.
// Returns false when the emission refuses the photon.
ORVIK_HD inline bool start_photon(const EmissionSceneView& emission, int64_t photon, float extent_x, float extent_y,
                                  double area_per_photon, float prob_sun, int32_t bands, double* weights, Pcg32& stream,
                                  PhotonState& p) {
    PhotonStart start;
    start.spectrum = weights;
    if (!emit_photon(emission, static_cast<uint64_t>(photon), extent_x, extent_y, area_per_photon, prob_sun, bands,
                     stream, start)) {
        return false;
    }
    // The weights become shares of the largest band's and the factor takes
    // the source's scale, so that the walk's cuts (kPhotonLiveWeight, Russian
    // roulette) read relative weights and every result scales with the source.
    double peak = 0.0;
    for (int32_t j = 0; j < bands; ++j) peak = weights[j] > peak ? weights[j] : peak;
    if (peak > 0.0) {
        for (int32_t j = 0; j < bands; ++j) weights[j] /= peak;
        p.factor = start.weight * peak;
    } else {
        p.factor = start.weight;
    }
    p.from_sun = start.from_sun != 0;
    p.position = start.origin;
    p.direction = start.direction;
    p.repetitive = start.repetitive != 0;
    p.scene_repetitions = start.repetitions;
    p.repetitions = p.repetitive ? kMaxTileWraps : start.repetitions;
    p.interacted = false;
    p.met = false;
    p.wraps = 0;
    return true;
}

// Returns the closest hit ahead of a photon. Just after a tile wall the photon
// sits on the wall and the search starts there (a surface just past the wall,
// such as a ground that ends at it, must not be stepped over), except for a
// medium boundary on the wall, which the region query there has counted.
template <class Tracer>
ORVIK_HD_INLINE ClosestHit photon_closest_hit(const Tracer& tracer, PhotonState& p) {
    if (!p.on_wall) return tracer.closest(p.position, p.direction, kRayStart, kPhotonHitEnd);
    p.on_wall = false;
    const ClosestHit hit = tracer.closest(p.position, p.direction, 0.0f, kPhotonHitEnd);
    const bool wall_boundary = hit.hit && hit.t < kRayStart && tracer.boundary_medium_of_material(hit.material_id) >= 0;
    return wall_boundary ? tracer.closest(p.position, p.direction, kRayStart, kPhotonHitEnd) : hit;
}

// Moves a photon of a repetitive scene that left the tile without a hit to
// the opposite tile wall: position advances to the nearest wall ahead and
// moves to the opposite wall (wrap_into_tile), and
// the wrap is counted. Returns false (nothing changed) when the photon has
// escaped or made the wraps in force (next_wrap_wall, p.repetitions); the
// body then counts its power as escaped.
ORVIK_HD inline bool wrap_photon_at_tile_wall(const PhotonSceneView& scene, PhotonState& p) {
    if (!p.repetitive) return false;
    const WallDistance wall =
        next_wrap_wall(p.position, p.direction, scene.tile_x, scene.tile_y, scene.heights, p.wraps, p.repetitions);
    if (wall.axis < 0) return false;
    const Vec3f crossing = p.position + p.direction * wall.distance;
    if (wall_spends_repetition(crossing, p.direction, scene.heights)) ++p.wraps;
    p.position = wrap_into_tile(crossing, p.direction, wall.axis, scene.tile_x, scene.tile_y);
    p.on_wall = true;
    return true;
}

// The local frame of a surface hit and the photon's reversed direction in it.
struct SurfaceHitFrame {
    ShadingFrame frame;  // around the shading normal
    Vec3f wo;            // local direction back along the arriving photon
    ORVIK_HD Vec3f to_local(Vec3f v) const { return frame.to_local(v); }
};

// Returns the frame of `hit` for a photon arriving along `direction`.
ORVIK_HD inline SurfaceHitFrame make_surface_hit_frame(const ClosestHit& hit, Vec3f direction) {
    SurfaceHitFrame local;
    local.frame = make_frame(load_vec3(hit.shading_normal));
    local.wo = local.to_local(-direction);
    return local;
}

// Scatters a photon at a surface hit: draws three numbers (handed to the
// sampler in reverse), samples a built-in registered Surface (others keep
// the local normal direction and are then extinguished by their zero
// value), multiplies weights[0 .. bands) by f |cos| / density, plays Russian
// roulette when depth >= rr_depth and, when the photon lives, sets direction
// to the new world direction and position to the hit moved off the surface.
// Returns false when the photon ends.
ORVIK_HD inline bool scatter_photon_at_surface(const MaterialTablesView& materials, const SceneMaterial& material,
                                               const ClosestHit& hit, const SurfaceHitFrame& local, double* weights,
                                               int32_t bands, int32_t depth, int32_t rr_depth, Pcg32& stream,
                                               Vec3f& position, Vec3f& direction) {
    const ShadingContext site = make_hit_context(hit, 0, materials.band_wavelength(0));
    SurfaceScatterSite at;
    at.materials = &materials;
    at.material = &material;
    at.site = &site;
    at.has_hit = true;
    at.side = hit.back_face;
    at.first = local.wo;
    const auto value = [&](int32_t j, Vec3f wi) {
        return evaluate_field_surface(materials, material, j, local.wo, wi, hit.back_face, false, site, true);
    };
    Vec3f wi;
    if (!scatter_step(at, value, weights, bands, kPhotonLiveWeight, depth, rr_depth, stream, wi)) return false;

    direction = normalize(local.frame.to_world(wi));
    const float d[3] = {direction.x, direction.y, direction.z};
    float origin[3];
    offset_ray_origin(hit.position, hit.geometric_normal, d, origin);
    position = load_vec3(origin);
    return true;
}

// Adds factor x weights[j] to tally[j] for every band where it is positive
// (tally may be null).
template <class Add>
ORVIK_HD void add_photon_bands(const Add& add, double* tally, int32_t bands, double factor, const double* weights) {
    if (tally == nullptr) return;
    for (int32_t j = 0; j < bands; ++j) {
        const double e = factor * weights[j];
        if (e > 0.0) add(tally + j, e);
    }
}

// Counts a photon's power as incident where it first meets the scene (a
// surface or a leaf). Light that crosses the scene's box touching nothing,
// past its tall sides or through a gap, is neither incident nor escaped: the
// incident power is what the scene receives (P where a ground covers the
// extent), and what it absorbs plus what escapes after meeting it adds up to it.
template <class Add>
ORVIK_HD void count_photon_incident(const Add& add, double* incident, int32_t bands, const double* weights,
                                    PhotonState& p) {
    if (p.met) return;
    p.met = true;
    add_photon_bands(add, incident, bands, p.factor, weights);
}

}  // namespace orvik
