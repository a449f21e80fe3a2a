// The CPU side of the photon bodies (core/transport/photon_walk.h): the
// view and tracer a run makes once over the scene's tables and Embree, and
// the media the turbid bodies walk.
#pragma once

#include "backends/cpu/scene/embree_tracer.h"
#include "backends/cpu/scene/medium_regions.h"
#include "backends/cpu/scene/sky_transmittance.h"
#include "core/shading/scene_trace.h"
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

// The media of the turbid photon bodies (core/transport/photon_turbid_walk.h)
// over a scene's region queries and sky walk.
struct PhotonMedia {
    const MediumBoundaryScene* boundaries = nullptr;

    MediumTableView table() const { return boundaries->media; }
    SceneHeights heights() const { return scene_heights(*boundaries); }
    float tile_x() const { return boundaries->scene_x_size; }
    float tile_y() const { return boundaries->scene_y_size; }
    int32_t num_repetitions() const { return boundaries->num_repetitions; }
    int32_t boundary_medium(const ClosestHit& hit, uint32_t& status) const {
        return boundary_medium_of_material(*boundaries, hit.material_id, status);
    }
    RegionStack regions_at(Vec3f o, Vec3f d, float tmin, uint32_t& status) const {
        return query_active_regions(*boundaries, o, d, tmin, status);
    }
    void boundaries_near(Vec3f position, Vec3f direction, float behind, float ahead, BoundaryCrossingSet& out,
                         uint32_t&) const {
        embree::boundaries_near(*boundaries, position, direction, behind, ahead, out);
    }
    float sky_transmittance(Vec3f o, Vec3f v, uint32_t& status) const {
        return embree::sky_transmittance(*boundaries, o, v, status);
    }
};

}  // namespace orvik::embree
