// The CPU side of the photon bodies (core/transport/photon_walk.h): the
// view and tracer a run makes once over the scene's tables and Embree, and
// the steps of the turbid bodies that walk the medium regions.
#pragma once

#include "backends/cpu/scene/embree_tracer.h"
#include "backends/cpu/scene/medium_regions.h"
#include "core/shading/scene_trace.h"
#include "core/shading/leaf_angle.h"
#include "core/transport/photon_walk.h"

#include <cstdint>

namespace orvik::embree {

using orvik::kPhotonHitEnd;
using orvik::kPhotonLiveWeight;
using orvik::kPhotonMaxCrossings;
using orvik::PhotonState;
using orvik::SurfaceHitFrame;

// The photon bodies' tracer over a tracer of unexpanded hits
// (embree_tracer.h): hits expanded over the tables, occlusion followed
// through the repetitive tiles.
template <class Raw>
struct PhotonTracer {
    const SceneTables* tables = nullptr;
    Raw raw;
    SceneHeights observation_heights;  // where occlusion through the tiles stops

    ClosestHit closest(Vec3f origin, Vec3f direction, float tmin, float tmax) const {
        return trace_closest_hit(hit_tables(*tables), raw, origin, direction, tmin, tmax, false);
    }
    bool occluded_through_tiles(Vec3f origin, Vec3f direction, float distance) const {
        return orvik::occluded_through_tiles(raw, tables->repetition, origin, direction, distance, observation_heights);
    }
    int32_t boundary_medium_of_material(int32_t material) const { return raw.boundary_medium_of_material(material); }
};

// What the photon bodies read of a scene, made once per run and shared by
// every worker (read only). Making the region view per photon went into
// Embree for the scene's bounds each time, which serialised the workers.
// The mesh bodies reach the geometry only through `tracer`; the region walk
// of turbid scenes goes through `boundaries`.
template <class Raw>
struct PhotonScene {
    const SceneTables* tables = nullptr;
    PhotonTracer<Raw> tracer;
    PhotonSceneView view;
    MediumBoundaryScene boundaries;
};

// Returns the shared view of a scene's tables (they must outlive it).
PhotonSceneView photon_scene_view(const SceneTables& tables);

// Returns a run's view of a scene over a tracer of unexpanded hits.
template <class Raw>
PhotonScene<Raw> photon_scene(const SceneTables& tables, const Raw& raw, const MediumBoundaryScene& boundaries = {}) {
    PhotonScene<Raw> scene;
    scene.tables = &tables;
    scene.tracer.tables = &tables;
    scene.tracer.raw = raw;
    scene.tracer.observation_heights = boundaries.heights;
    scene.view = photon_scene_view(tables);
    scene.boundaries = boundaries;
    return scene;
}

// Returns the views of a scene's tables and Embree tracer; both must outlive it.
PhotonScene<EmbreeTracer> photon_scene(const SceneTables& tables, const EmbreeTracer& tracer);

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
