// The steps that the forward and flux photon bodies share on mesh surfaces:
// the tile-wall wrap of repetitive scenes and the scattering of a photon at
// a surface hit (direction, weight update and Russian roulette). Each step
// reads only what it needs: the scene's tables and tracer, the material
// tables as the shading library reads them (material_tables_view) or the
// scene as the region walk reads it (medium_boundary_scene); a run makes
// these views once (photon_scene) and hands them to every photon.
#pragma once

#include "backends/cpu/scene/embree_tracer.h"
#include "backends/cpu/scene/medium_regions.h"
#include "core/shading/scene_trace.h"
#include "core/shading/emission.h"
#include "core/shading/frame.h"
#include "core/shading/leaf_angle.h"
#include "core/shading/material_tables.h"
#include "core/shading/pcg32.h"
#include "core/shading/shading_context.h"
#include "core/device/constants.h"
#include "core/device/vec3.h"
#include "core/ray_query.h"
#include "core/scene/material.h"

#include <cstdint>

namespace orvik::embree {

// Far end of a photon segment's closest-hit search (it starts at
// kRayStart), units of |direction|.
inline constexpr float kPhotonHitEnd = 1e30f;
// A band weight at or below this carries no power worth tracing.
inline constexpr double kPhotonLiveWeight = 1e-8;

// Returns material `id` of the tables, or a default (non-Surface) material
// that absorbs everything when id lies outside the table.
inline const SceneMaterial& photon_material(const SceneTables& tables, int32_t id) {
    static const SceneMaterial kAbsorbing{};
    return id >= 0 && id < tables.material_count ? tables.materials[id] : kAbsorbing;
}

// Returns the closest hit of a photon segment (1e-4 to 1e30, boundaries not
// skipped). `tracer` offers closest() (embree_tracer.h).
template <class Tracer>
ClosestHit photon_closest_hit(const SceneTables& tables, const Tracer& tracer, Vec3f origin, Vec3f direction) {
    return trace_closest_hit(hit_tables(tables), tracer, origin, direction, kRayStart, kPhotonHitEnd, false);
}

struct PhotonState;

// Most medium-boundary crossings of one photon.
inline constexpr int32_t kPhotonMaxCrossings = 128;

// Moves a photon of a repetitive scene that left the tile without a hit to
// the opposite tile wall: position advances to the nearest wall ahead, the
// crossed coordinate jumps by one tile against the direction of travel, and
// the wrap is counted. Returns false (nothing changed) when the photon has
// escaped or made its wraps (next_wrap_wall).
bool wrap_photon_at_tile_wall(const SceneTables& tables, PhotonState& p);

// The local frame of a surface hit and the photon's reversed direction in it.
struct SurfaceHitFrame {
    ShadingFrame frame;  // around the shading normal
    Vec3f wo;            // local direction back along the arriving photon
    Vec3f to_local(Vec3f v) const { return frame.to_local(v); }
};

// Returns the frame of `hit` for a photon arriving along `direction`.
SurfaceHitFrame make_surface_hit_frame(const ClosestHit& hit, Vec3f direction);

// Scatters a photon at a surface hit: draws three numbers (handed to the
// sampler in reverse), samples a built-in registered Surface (others keep
// the local normal direction and are then extinguished by their zero
// value), multiplies weights[0 .. bands) by f |cos| / density, plays Russian
// roulette when depth >= rr_depth and, when the photon lives, sets direction
// to the new world direction and position to the hit moved off the surface.
// Returns false when the photon ends.
bool scatter_photon_at_surface(const MaterialTablesView& materials, const SceneMaterial& material,
                               const ClosestHit& hit, const SurfaceHitFrame& local, double* weights, int32_t bands,
                               int32_t depth, int32_t rr_depth, Pcg32& stream, Vec3f& position, Vec3f& direction);

// The state of one photon between events.
struct PhotonState {
    double factor = 0.0;  // power factor: area per photon over the source probability
    bool from_sun = true;
    Vec3f position;
    Vec3f direction;  // unit travel direction
    int32_t wraps = 0;
    int32_t repetitions = 0;
    bool repetitive = false;
    bool on_wall = false;  // just wrapped onto a tile wall
};

// Returns the closest hit ahead of a photon. Just after a tile wall the photon
// sits on the wall and the search starts there (a surface just past the wall,
// such as a ground that ends at it, must not be stepped over), except for a
// medium boundary on the wall, which the region query there has counted.
// `tracer` also offers boundary_medium_of_material (embree_tracer.h).
template <class Tracer>
ClosestHit photon_closest_hit(const SceneTables& tables, const Tracer& tracer, PhotonState& p) {
    if (!p.on_wall) return photon_closest_hit(tables, tracer, p.position, p.direction);
    p.on_wall = false;
    const ClosestHit hit =
        trace_closest_hit(hit_tables(tables), tracer, p.position, p.direction, 0.0f, kPhotonHitEnd, false);
    const bool wall_boundary = hit.hit && hit.t < kRayStart && tracer.boundary_medium_of_material(hit.material_id) >= 0;
    return wall_boundary ? photon_closest_hit(tables, tracer, p.position, p.direction) : hit;
}

// What the photon bodies read of a scene, made once per run and shared by
// every worker (read only). Making the region view per photon went into
// Embree for the scene's bounds each time, which serialised the workers.
// The mesh bodies reach the geometry only through `tracer`; the region walk
// of turbid scenes goes through `boundaries`.
template <class Tracer>
struct PhotonScene {
    const SceneTables* tables = nullptr;
    Tracer tracer;
    MaterialTablesView materials;
    EmissionSceneView emission;
    MediumBoundaryScene boundaries;
};

// Returns the views of a scene's tables and tracer; both must outlive it.
PhotonScene<EmbreeTracer> photon_scene(const SceneTables& tables, const EmbreeTracer& tracer);

// Emits photon `photon` over the extent_x x extent_y tile (world units):
// seeds `stream`, writes the band weights (bands values) and the state.
// Returns false when the emission refuses the photon.
bool start_photon(const EmissionSceneView& emission, int64_t photon, float extent_x, float extent_y,
                  double area_per_photon, float prob_sun, int32_t bands, double* weights, Pcg32& stream,
                  PhotonState& p);

// Keeps a repetitive photon of a turbid scene inside the tile before its
// next event (see keep_in_tile), reading the regions around it anew when it
// moved (the query's failures are set in status). A sun or sky photon starts
// up-sun of the point where it crosses the measurement plane, possibly in a
// neighbouring tile; the tile walls wrap photons that leave the tile, so one
// that started outside and entered it was sent a tile further out and
// escaped. Likewise the 2e-4 step after a leaf collision near a wall carried
// photons out unwrapped, where their absorption had no grid column.
void keep_photon_in_tile(const MediumBoundaryScene& boundaries, PhotonState& p, RegionStack& regions, uint32_t& status);

// Moves a photon across the tile wall of a next-interaction event (the
// coordinate jumps by one tile against the travel direction) and queries the
// regions that enclose it anew (the query's failures are set in status). The
// photon stays on the wall: a step past it could carry it through a surface
// just beyond (photons went through the ground where it meets the wall).
void cross_tile_wall(const MediumBoundaryScene& boundaries, const Interaction& ev, PhotonState& p, RegionStack& regions,
                     uint32_t& status);

// Handles the events that only move a photon on: a tile wall (as
// cross_tile_wall) or a medium boundary (the regions are updated, the photon
// steps 2e-4 past it). Returns false when the photon ends there: more than
// kPhotonMaxCrossings boundaries, a crossing the region stack refuses, or a
// failed region query (its bits set in status). `crossings` counts the
// boundaries of this photon.
bool pass_photon_boundary(const MediumBoundaryScene& boundaries, const Interaction& ev, PhotonState& p,
                          RegionStack& regions, int32_t& crossings, uint32_t& status);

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
bool begin_leaf_collision(const SceneTables& tables, const Interaction& ev, Vec3f direction, Pcg32& stream,
                          LeafCollision& c);

// Scatters a photon at a leaf: samples the material as a surface facing the
// photon with its normal as the outgoing direction, multiplies
// weights[0 .. bands) by f |cos| / density (a 32-bit factor), plays Russian
// roulette when depth >= rr_depth and, when the photon lives, sets direction
// and position (the collision point stepped 2e-4 along it). Returns false
// when the photon ends.
bool scatter_photon_at_leaf(const MaterialTablesView& materials, const LeafCollision& c, Vec3f collision,
                            double* weights, int32_t bands, int32_t depth, int32_t rr_depth, Pcg32& stream,
                            PhotonState& p);

}  // namespace orvik::embree
