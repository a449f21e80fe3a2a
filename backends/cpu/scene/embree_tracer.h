// The tracer that per-sample code of the CPU kernels receives: traversal of
// a committed top-level Embree scene of instances, reporting preliminary hits
// (expand_hit turns them into full records over the scene's tables) and
// occlusion. Kernel code is written against the two calls below, so a test
// may hand it any type that offers them:
//
//   PreliminaryHit closest(Vec3f origin, Vec3f direction, float tmin,
//                          float tmax, bool skip_near_boundaries) const;
//   bool occluded(Vec3f origin, Vec3f direction, float distance) const;
//
// The region walk (medium_regions.h) also asks it for every medium boundary
// along a ray at once and for the heights the scene spans; the scene build
// asks it which scenes must make those boundaries collectable.
#pragma once

#include "backends/cpu/scene/embree_ray.h"
#include "core/shading/expand_hit.h"
#include "core/shading/free_path.h"
#include "core/shading/repetition.h"
#include "core/device/optical_turbid_medium.h"
#include "core/device/vec3.h"
#include "core/scene/scene_tables.h"

#include <embree4/rtcore.h>

#include <cstdint>
#include <span>
#include <vector>

namespace orvik::embree {

// Most boundary instances one region query follows.
inline constexpr int32_t kBoundaryQueryCapacity = 128;

// The medium-boundary instances one ray crosses from tmin on, each at its
// nearest crossing, in the order the traversal met them.
struct BoundaryCrossings {
    uint32_t count = 0;
    bool complete = true;  // false: the ray crosses more than kBoundaryQueryCapacity instances
    int32_t instance[kBoundaryQueryCapacity];
    int32_t medium[kBoundaryQueryCapacity];
    float distance[kBoundaryQueryCapacity];  // units of |direction|
    // 1 where the ray runs along the world geometric normal (it meets the
    // back of the triangle), -1 against it.
    int8_t side[kBoundaryQueryCapacity];
};

struct EmbreeTracer {
    RTCScene scene = nullptr;  // committed top-level scene; null traces nothing
    const InstanceRecord* instances = nullptr;  // in Embree instance-id order
    std::int32_t instance_count = 0;
    const std::int32_t* material_medium_ids = nullptr;  // per material: medium index or -1
    std::int32_t material_medium_id_count = 0;
    std::int32_t medium_count = 0;

    // Returns what Embree reports of the closest hit between tmin and tmax
    // (primitive -1 and t = tmax on a miss). With skip_near_boundaries the
    // ray starts kRayStart behind origin and medium boundaries met within
    // kRayStart of origin are passed over; t is then measured from that
    // earlier start.
    // The plain query is inline: a call and the copies of its record were a
    // tenth of a direct LiDAR pulse's own work.
    PreliminaryHit closest(Vec3f origin, Vec3f direction, float tmin, float tmax, bool skip_near_boundaries) const {
        if (skip_near_boundaries) return closest_past_boundaries(origin, direction, tmin, tmax);
        PreliminaryHit hit;
        hit.t = tmax;
        if (scene == nullptr) return hit;
        RTCRayHit query = make_ray_hit(origin, direction, tmin, tmax);
        rtcIntersect1(scene, &query);
        return preliminary_hit(query, hit);
    }
    // closest with skip_near_boundaries.
    PreliminaryHit closest_past_boundaries(Vec3f origin, Vec3f direction, float tmin, float tmax) const;
    // Returns true when anything lies between kRayStart and distance.
    // Inline too: a shadow ray's call was a share of an imager sample's work.
    bool occluded(Vec3f origin, Vec3f direction, float distance) const {
        if (scene == nullptr) return false;
        RTCRay ray = make_ray_hit(origin, direction, kRayStart, distance).ray;
        rtcOccluded1(scene, &ray);
        return ray.tfar < 0.0f;
    }
    // Returns the medium that material `material` bounds, -1 when none or
    // when the material or its medium lies outside the tables.
    std::int32_t boundary_medium_of_material(std::int32_t material) const;
    // As above for the material of instance `instance`; -1 outside the
    // instance table.
    std::int32_t boundary_medium_of_instance(std::int32_t instance) const;
    // Fills `out` with every medium boundary the ray crosses from tmin on,
    // by one traversal whose argument filter records each crossing and
    // rejects every hit. Only scenes built with the filter enabled on
    // boundary geometry (see plan_medium_boundary_build) report them all.
    void collect_boundary_crossings(Vec3f origin, Vec3f direction, float tmin, BoundaryCrossings& out) const;
    // The same between tmin and tmax.
    void collect_boundary_crossings(Vec3f origin, Vec3f direction, float tmin, float tmax,
                                    BoundaryCrossings& out) const;
    // Returns the heights between which the scene's geometry lies (unknown,
    // spanning everything, for no scene or an empty one).
    SceneHeights heights() const;
};

// Returns the tracer of a scene's tables over its committed top-level scene.
EmbreeTracer embree_tracer(const SceneTables& tables, RTCScene top_level_scene);

// Scene flags and per-mesh filter settings: every scene robust (watertight
// on shared edges), and, when some mesh bounds a medium, the argument filter
// on the scenes and on boundary geometry, which makes the boundaries
// collectable. has_homogeneous_boundary: some mesh bounds a homogeneous medium.
struct MediumBoundaryBuildPlan {
    bool has_boundary = false;
    bool has_homogeneous_boundary = false;
    RTCSceneFlags top_level_flags = RTC_SCENE_FLAG_ROBUST;
    std::vector<RTCSceneFlags> mesh_scene_flags;  // one per mesh
    std::vector<uint8_t> enable_argument_filter;  // one per mesh
};

// Returns the build plan for meshes with the given material ids.
MediumBoundaryBuildPlan plan_medium_boundary_build(std::span<const int32_t> mesh_material_ids,
                                                   std::span<const int32_t> material_medium_ids, MediumTableView media);

}  // namespace orvik::embree
