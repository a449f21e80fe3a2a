// The tracer that per-sample code of the CPU kernels receives: traversal of
// a committed top-level Embree scene of instances, reporting preliminary hits
// (expand_hit turns them into full records over the scene's tables) and
// occlusion. Kernel code is written against the two calls below, so a test
// may hand it any type that offers them:
//
//   PreliminaryHit closest(Vec3f origin, Vec3f direction, float tmin,
//                          float tmax, bool skip_near_boundaries) const;
//   bool occluded(Vec3f origin, Vec3f direction, float distance) const;
#pragma once

#include "backends/cpu/shading/expand_hit.h"
#include "core/device/vec3.h"
#include "core/scene/scene_tables.h"

#include <embree4/rtcore.h>

#include <cstdint>

namespace orvik::embree {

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
    PreliminaryHit closest(Vec3f origin, Vec3f direction, float tmin, float tmax, bool skip_near_boundaries) const;
    // Returns true when anything lies between kRayStart and distance.
    bool occluded(Vec3f origin, Vec3f direction, float distance) const;
    // Returns the medium that material `material` bounds, -1 when none or
    // when the material or its medium lies outside the tables.
    std::int32_t boundary_medium_of_material(std::int32_t material) const;
    // As above for the material of instance `instance`; -1 outside the
    // instance table.
    std::int32_t boundary_medium_of_instance(std::int32_t instance) const;
};

// Returns the tracer of a scene's tables over its committed top-level scene.
EmbreeTracer embree_tracer(const SceneTables& tables, RTCScene top_level_scene);

}  // namespace orvik::embree
