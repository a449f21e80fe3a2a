// Small pieces every Embree query of the CPU backend shares.
#pragma once

#include "core/shading/expand_hit.h"
#include "core/device/vec3.h"

#include <embree4/rtcore.h>

#include <cstdint>

namespace orvik::embree {

// Returns a ray-hit record for the segment origin + t direction, t in
// [tnear, tfar], with every hit id set to "no hit".
inline RTCRayHit make_ray_hit(Vec3f origin, Vec3f direction, float tnear, float tfar) {
    RTCRayHit rh{};
    rh.ray.org_x = origin.x;
    rh.ray.org_y = origin.y;
    rh.ray.org_z = origin.z;
    rh.ray.tnear = tnear;
    rh.ray.dir_x = direction.x;
    rh.ray.dir_y = direction.y;
    rh.ray.dir_z = direction.z;
    rh.ray.tfar = tfar;
    rh.ray.mask = 0xFFFFFFFFu;
    rh.hit.geomID = RTC_INVALID_GEOMETRY_ID;
    rh.hit.primID = RTC_INVALID_GEOMETRY_ID;
    rh.hit.instID[0] = RTC_INVALID_GEOMETRY_ID;
    return rh;
}

// Returns the instance of a hit: the instance level's id, or in a flat
// scene (no instance level) the geometry id, which is the instance index.
inline int32_t hit_instance_index(unsigned instance_id, unsigned geometry_id) {
    return static_cast<int32_t>(instance_id != RTC_INVALID_GEOMETRY_ID ? instance_id : geometry_id);
}

// Returns what query reports of its closest hit; `miss` where it has none.
inline PreliminaryHit preliminary_hit(const RTCRayHit& query, const PreliminaryHit& miss) {
    if (query.hit.geomID == RTC_INVALID_GEOMETRY_ID) return miss;
    PreliminaryHit hit;
    hit.t = query.ray.tfar;
    hit.primitive = static_cast<int32_t>(query.hit.primID);
    hit.instance = hit_instance_index(query.hit.instID[0], query.hit.geomID);
    hit.u = query.hit.u;
    hit.v = query.hit.v;
    hit.ng[0] = query.hit.Ng_x;
    hit.ng[1] = query.hit.Ng_y;
    hit.ng[2] = query.hit.Ng_z;
    return hit;
}

}  // namespace orvik::embree
