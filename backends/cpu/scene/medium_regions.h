// Participating-medium regions along rays of a scene: which closed medium
// volumes enclose a point, the walk of a ray across medium boundaries and
// tile walls that yields an optical depth, and occlusion through the
// repetitive tiles.
//
// A region is active exactly when the first crossing of its boundary ahead
// of the point leaves it (the boundary's orientation says which side is
// inside). In scenes that hold a homogeneous medium the tracer collects every
// boundary crossing of a ray in one traversal (boundaries there must be met
// exactly); with vegetation only, successive closest-hit queries step from
// boundary to boundary.
//
// The functions read a MediumBoundaryScene: plain tables and the committed
// top-level scene, which they reach only through the tracer (embree_tracer.h),
// so they are independent of the scene manager that owns them.
#pragma once

#include <cstdint>
#include <span>

#include "backends/cpu/scene/embree_tracer.h"
#include "core/shading/boundary_traversal.h"
#include "core/shading/coincident_boundaries.h"
#include "core/shading/free_path.h"
#include "core/shading/light_walk.h"
#include "core/shading/next_interaction.h"
#include "core/shading/pcg32.h"
#include "core/device/optical_turbid_medium.h"
#include "core/device/region_stack.h"
#include "core/device/vec3.h"
#include "core/ray_query.h"
#include "core/scene/scene_tables.h"
#include "core/transport_failure.h"

namespace orvik::embree {

using RegionStack = orvik::medium::RegionStack;

// The stack of a point in no region. Scenes without media hand a copy of it
// to every ray: GCC builds a fresh one with `rep stos`, several times the
// cost of the copy on a path most rays of the energy balance take.
extern const RegionStack kNoActiveRegions;

// Most steps of one boundary walk.
inline constexpr int32_t kBoundaryTraversalLimit = 128;

// What the region queries read of a scene. Everything is borrowed and must
// stay unchanged while queries run.
struct MediumBoundaryScene {
    RTCScene scene = nullptr;  // committed top-level scene of instances
    std::span<const InstanceRecord> instances;  // in Embree instance-id order
    std::span<const int32_t> material_medium_ids;  // per material: medium index or -1
    MediumTableView media;
    int32_t num_repetitions = 0;
    float scene_x_size = 0.0f;  // tile extent in x, m; <= 0 switches repetition off
    float scene_y_size = 0.0f;
    std::span<const float> spectral_params;  // absorption then scattering blocks of band_count values
    int32_t band_count = 0;
    // Heights of the accelerator's bounds, read once: asking Embree for them
    // per ray serialises the workers on the device's reference count.
    SceneHeights heights;
};

// Returns the view of a scene's tables over its committed top-level scene.
MediumBoundaryScene medium_boundary_scene(const SceneTables& tables, RTCScene top_level_scene);

// Returns true when any medium of the table is homogeneous (this selects the
// collecting region query and makes capacity overruns failures).
bool holds_homogeneous_medium(const MediumBoundaryScene& scene);

// Returns the medium index that instance `instance` bounds, -1 when it is no
// medium boundary or outside the table (a material whose medium lies outside
// the medium table sets kTransportInvalidIndex in status).
int32_t boundary_medium_of_instance(const MediumBoundaryScene& scene, int32_t instance, uint32_t& status);

// Returns the regions that enclose `origin`, found along `direction` from
// tmin: medium index and key (boundary instance) per region, value 0, in the
// order their leaving crossings are met. Sets failure code 1 (over 128
// boundary instances) or 2 (over 8 regions) in status and returns no region
// in a scene that holds a homogeneous medium; otherwise stops quietly at
// those capacities.
RegionStack query_active_regions(const MediumBoundaryScene& scene, Vec3f origin, Vec3f direction, float tmin,
                                 uint32_t& status);

// The probe of core/shading/coincident_boundaries.h: every medium boundary
// instance the segment from position - behind * direction to position +
// ahead * direction crosses, at its nearest crossing.
void boundaries_near(const MediumBoundaryScene& scene, Vec3f position, Vec3f direction, float behind, float ahead,
                     BoundaryCrossingSet& out);

// Applies one crossing of the boundary `key` of medium `medium`: leaves the
// region entered through key when present, else enters it. Returns false
// (stack unchanged) when entering would exceed 8 regions.
bool apply_crossing(RegionStack& regions, int32_t medium, int32_t key);

// Replaces `out` with the regions enclosing origin (queried with tmin 0) and
// pushes onto `tracked`, when given, every result region it lacks. Returns
// false, leaving `out` untouched, when `tracked` would exceed 8 regions.
bool refresh_active_regions(const MediumBoundaryScene& scene, Vec3f origin, Vec3f direction, RegionStack& out,
                            RegionStack* tracked, uint32_t& status);

// Walks from `origin` (advanced in place) along `direction` across medium
// boundaries and tile walls until the ray leaves every medium, gathering the
// optical depth; `regions` is updated in place and the share of each region of
// `tracked` is recorded. band >= 0 uses the spectral extinction of
// homogeneous media in that band (and re-queries the regions at the start and
// after every crossing); band < 0 uses their majorants and applies vegetation
// crossings to the stack. The result is blocked when an opaque surface is met,
// when the ray would run forever inside a medium, when a crossing overflows
// the stack (failure code 2) or when 128 steps do not finish (code 4); the
// region query's failures are set in status too; a medium or spectral index
// outside the tables sets kTransportInvalidIndex.
BoundaryTraversal trace_through_boundaries(const MediumBoundaryScene& scene, Vec3f& origin, Vec3f direction,
                                           RegionStack& regions, const RegionStack* tracked, int32_t band,
                                           uint32_t& status);

// The tracer of walk_to_light (shading/light_walk.h) over a scene: closest
// hits of the scene's tracer, region queries and the repetitive tile.
struct BoundaryWalkTracer {
    EmbreeTracer tracer;
    const MediumBoundaryScene* scene = nullptr;
    bool from_boundaries = false;  // start on crossings and re-read the regions at each
    float tile_x = 0.0f;
    float tile_y = 0.0f;
    int32_t num_repetitions = 0;
    SceneHeights heights;

    WalkHit closest(Vec3f origin, Vec3f direction, int32_t step, uint32_t& status) const;
    RegionStack regions_at(Vec3f origin, Vec3f direction, float tmin, uint32_t& status) const;
    bool requery_after_crossing(const WalkHit& hit) const;
    void boundaries_near(Vec3f position, Vec3f direction, float behind, float ahead, BoundaryCrossingSet& out,
                         uint32_t& status) const;
};

// Returns the heights between which the scene's geometry lies (unknown,
// spanning everything, for a scene without geometry).
SceneHeights scene_heights(const MediumBoundaryScene& scene);

// Returns the walk tracer of a scene; from_boundaries starts every query on
// the crossing just made (skipping it) and re-reads the regions there.
BoundaryWalkTracer boundary_walk_tracer(const MediumBoundaryScene& scene, bool from_boundaries);

// Returns true when any geometry lies between 1e-4 and `distance` (units of
// |direction|) along the ray.
bool occluded(const MediumBoundaryScene& scene, Vec3f origin, Vec3f direction, float distance);

// Returns true when any geometry lies within `distance` along the ray,
// following it through at most num_repetitions tile walls.
bool occluded_repetitive(const MediumBoundaryScene& scene, Vec3f origin, Vec3f direction, float distance);

// Returns medium record `index` of the scene's table; outside it sets
// kTransportInvalidIndex in status and returns an empty record.
const OpticalTurbidMediumRecord& optical_turbid_medium_record(const MediumBoundaryScene& scene, int32_t index,
                                                              uint32_t& status);

using orvik::Interaction;

// Returns the next event from `origin` along unit `direction` given `hit`
// (see orvik::next_medium_interaction).
Interaction find_next_interaction(const MediumBoundaryScene& scene, const ClosestHit& hit, Vec3f origin,
                                  Vec3f direction, const RegionStack& regions, int32_t wraps_made, Pcg32& rng,
                                  uint32_t& status);

// Returns the medium that material `material` bounds, -1 for none (a medium
// outside the table sets kTransportInvalidIndex in status).
int32_t boundary_medium_of_material(const MediumBoundaryScene& scene, int32_t material, uint32_t& status);

// Returns the summed extinction (1/m) of the regions along unit direction d.
inline float region_stack_extinction(const RegionStack& regions, const MediumBoundaryScene& scene, Vec3f d) {
    return orvik::region_stack_extinction(regions.region_ids, regions.depth, scene.media, d);
}

// Returns the free path (m) through the regions' media along unit direction
// d; see orvik::combined_free_path.
inline FreePathSample combined_free_path(const MediumBoundaryScene& scene, const RegionStack& regions, Vec3f d,
                                         float u_distance, float u_select) {
    return orvik::combined_free_path(scene.media, regions.region_ids, regions.depth, d, u_distance, u_select);
}

// Returns the stack slot of the region that collides for uniform u, -1 when
// there is none.
inline int32_t pick_collision_region(const RegionStack& regions, const MediumBoundaryScene& scene, Vec3f d, float u) {
    return orvik::pick_collision_region(regions.region_ids, regions.depth, scene.media, d, u);
}

// Returns the hotspot-corrected transmittance (dimensionless) of a light leg
// walked as `traversal`, with the tracked regions' values holding the view
// leg's length (m) inside each region.
inline float hotspot_transmittance(const MediumBoundaryScene& scene, const BoundaryTraversal& traversal,
                                   const RegionStack& tracked, Vec3f light_direction, Vec3f view_direction) {
    return orvik::hotspot_transmittance(traversal, tracked.region_ids, tracked.values, tracked.depth, scene.media,
                                        light_direction, view_direction);
}

}  // namespace orvik::embree
