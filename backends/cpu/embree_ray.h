// Small pieces every Embree query of the CPU backend shares.
#pragma once

#include "core/device/vec3.h"

#include <embree4/rtcore.h>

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

// Maps an object-space normal to world space through the row-major 3x4
// object-to-world matrix m, with the cofactor of its linear part (det(A) A^-T).
// Unlike A n it stays perpendicular to the surface under non-uniform scale
// and shear, and it agrees with the cross product of the world-space
// triangle edges, mirrored instances included. The result is not normalised.
inline Vec3f transform_normal(const float* m, Vec3f n) {
    const Vec3f a0{m[0], m[4], m[8]};
    const Vec3f a1{m[1], m[5], m[9]};
    const Vec3f a2{m[2], m[6], m[10]};
    return n.x * cross(a1, a2) + n.y * cross(a2, a0) + n.z * cross(a0, a1);
}

}  // namespace orvik::embree
