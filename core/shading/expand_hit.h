// Expansion of a preliminary hit (what a traversal reports: distance,
// triangle, instance, barycentrics) into the full closest-hit record over the
// scene's plain mesh and instance tables: world normals facing against the
// ray, interpolated shading normal and texture coordinates, and the
// world-space gradients of the texture coordinates.
#pragma once

#include <cmath>
#include <cstdint>

#include "core/device/host_device.h"
#include "core/device/vec3.h"
#include "core/ray_query.h"
#include "core/scene/scene_tables.h"

namespace orvik {

// What a traversal reports of its closest hit.
struct PreliminaryHit {
    float t = 0;                  // along the traced ray, units of |direction|
    std::int32_t primitive = -1;  // triangle within its mesh; -1 on a miss
    std::int32_t instance = -1;   // unknown to the tables outside them
    float u = 0;                  // barycentric weight of the triangle's second vertex
    float v = 0;                  // barycentric weight of the third
    float ng[3] = {0, 0, 1};      // object-space geometric normal, not normalised
};

// The mesh and instance tables a hit is expanded over.
struct HitTables {
    const MeshTable* meshes = nullptr;
    std::int32_t mesh_count = 0;
    const InstanceRecord* instances = nullptr;
    std::int32_t instance_count = 0;
};

// Maps an object-space normal to world space through the row-major 3x4
// object-to-world matrix m, with the cofactor of its linear part (det(A) A^-T).
// Unlike A n it stays perpendicular to the surface under non-uniform scale
// and shear, and it agrees with the cross product of the world-space
// triangle edges, mirrored instances included. The result is not normalised.
ORVIK_HD_INLINE Vec3f transform_normal(const float* m, Vec3f n) {
    const Vec3f a0{m[0], m[4], m[8]};
    const Vec3f a1{m[1], m[5], m[9]};
    const Vec3f a2{m[2], m[6], m[10]};
    return n.x * cross(a1, a2) + n.y * cross(a2, a0) + n.z * cross(a0, a1);
}

// Returns n unit length, or fallback when n is too short to have a direction.
ORVIK_HD inline Vec3f normalized_or(Vec3f n, Vec3f fallback) {
    const float length = std::sqrt(dot(n, n));
    return length > 1e-20f ? (1.0f / length) * n : fallback;
}

ORVIK_HD inline Vec3f place_point(const float* m, Vec3f p) {
    return Vec3f{m[0] * p.x + m[1] * p.y + m[2] * p.z + m[3], m[4] * p.x + m[5] * p.y + m[6] * p.z + m[7],
                 m[8] * p.x + m[9] * p.y + m[10] * p.z + m[11]};
}

ORVIK_HD inline void store_vec3(Vec3f v, float out[3]) {
    out[0] = v.x;
    out[1] = v.y;
    out[2] = v.z;
}

// Returns the instance record of a hit, nullptr outside the tables.
ORVIK_HD inline const InstanceRecord* hit_instance(const HitTables& tables, const PreliminaryHit& hit) {
    return hit.instance >= 0 && hit.instance < tables.instance_count ? tables.instances + hit.instance : nullptr;
}

// Returns the world point of `hit`, found on the ray origin + t direction.
ORVIK_HD inline Vec3f hit_position(const PreliminaryHit& hit, Vec3f origin, Vec3f direction) {
    return origin + hit.t * direction;
}

// The world normals of a hit, facing against the ray.
struct HitNormals {
    Vec3f geometric;  // unit
    Vec3f shading;    // unit, interpolated where the mesh has vertex normals, else the geometric one
    bool back_face;   // the ray met the side the geometric normal points to
};

// Returns the unit world geometric normal of `hit` (on `instance`, its
// hit_instance) as the mesh gives it, not yet turned against the ray.
ORVIK_HD inline Vec3f hit_geometric_normal_as_given(const InstanceRecord* instance, const PreliminaryHit& hit) {
    const Vec3f ng{hit.ng[0], hit.ng[1], hit.ng[2]};
    const Vec3f up{0, 0, 1};
    return instance == nullptr ? normalized_or(ng, up) : normalized_or(transform_normal(instance->transform, ng), up);
}

// Returns the unit normals of `hit` (on `instance`, its hit_instance) as the
// mesh gives them, not yet turned against the ray, and whether direction
// meets the back face: what a caller that reads only |direction . shading|
// needs of the hit, without the two turns of hit_normals.
ORVIK_HD inline HitNormals hit_normals_as_given(const HitTables& tables, const InstanceRecord* instance,
                                                const PreliminaryHit& hit, Vec3f direction) {
    HitNormals n;
    n.geometric = hit_geometric_normal_as_given(instance, hit);
    n.shading = n.geometric;
    if (instance != nullptr) {
        const MeshTable& mesh = tables.meshes[instance->mesh_id];
        const float* m = instance->transform;
        // Face normals would give the geometric normal again, two dependent
        // loads later.
        if (hit.primitive >= 0 && hit.primitive < mesh.triangle_count && mesh.normals != nullptr &&
            !mesh.face_normals) {
            const std::int32_t* tri = mesh.indices + 3 * hit.primitive;
            const float u = hit.u;
            const float v = hit.v;
            const float w = 1.0f - u - v;
            const Vec3f n0 = load_vec3(mesh.normals + 3 * tri[0]);
            const Vec3f n1 = load_vec3(mesh.normals + 3 * tri[1]);
            const Vec3f n2 = load_vec3(mesh.normals + 3 * tri[2]);
            n.shading = normalized_or(transform_normal(m, w * n0 + u * n1 + v * n2), n.geometric);
        }
    }
    n.back_face = dot(direction, n.geometric) > 0.0f;
    return n;
}

// Returns the normals of `hit` over the tables, seen along direction: what
// a caller that reads no texture needs of the hit besides its point and
// material, without the rest of the record.
ORVIK_HD inline HitNormals hit_normals(const HitTables& tables, const PreliminaryHit& hit, Vec3f direction) {
    HitNormals n = hit_normals_as_given(tables, hit_instance(tables, hit), hit, direction);
    if (n.back_face) n.geometric = -1.0f * n.geometric;
    if (dot(n.shading, n.geometric) < 0.0f) n.shading = -1.0f * n.shading;
    return n;
}

// Returns the closest-hit record of `hit`, found on the ray origin + t
// direction; the reported distance is hit.t - pull_back (at least 0), for a
// ray that was started pull_back behind the caller's origin.
ORVIK_HD inline ClosestHit expand_hit(const HitTables& tables, const PreliminaryHit& hit, Vec3f origin, Vec3f direction,
                                      float pull_back) {
    ClosestHit out;
    out.hit = 1;
    store_vec3(hit_position(hit, origin, direction), out.position);
    const float t = hit.t - pull_back;
    out.t = t < 0.0f ? 0.0f : t;
    out.primitive_id = hit.primitive;
    if (const InstanceRecord* instance = hit_instance(tables, hit)) {
        out.material_id = instance->material_id;
        out.instance_index = hit.instance;
        out.global_primitive_id = instance->first_primitive + hit.primitive;
        const MeshTable& mesh = tables.meshes[instance->mesh_id];
        if (hit.primitive >= 0 && hit.primitive < mesh.triangle_count && mesh.texcoords != nullptr) {
            const float* m = instance->transform;
            const std::int32_t* tri = mesh.indices + 3 * hit.primitive;
            const float u = hit.u;
            const float v = hit.v;
            const float w = 1.0f - u - v;
            const float* t0 = mesh.texcoords + 2 * tri[0];
            const float* t1 = mesh.texcoords + 2 * tri[1];
            const float* t2 = mesh.texcoords + 2 * tri[2];
            out.has_uv = 1;
            out.uv[0] = w * t0[0] + u * t1[0] + v * t2[0];
            out.uv[1] = w * t0[1] + u * t1[1] + v * t2[1];
            // Gradients of u and v over the triangle plane from the Gram
            // matrix of the world edges; skipped when it is singular.
            const Vec3f p0 = place_point(m, load_vec3(mesh.vertices + 3 * tri[0]));
            const Vec3f p1 = place_point(m, load_vec3(mesh.vertices + 3 * tri[1]));
            const Vec3f p2 = place_point(m, load_vec3(mesh.vertices + 3 * tri[2]));
            const Vec3f e1 = p2 - p0;
            const Vec3f e2 = p1 - p0;
            const float g11 = dot(e1, e1);
            const float g22 = dot(e2, e2);
            const float g12 = dot(e1, e2);
            const float det = g11 * g22 - g12 * g12;
            if (std::isfinite(det) && det > 1e-20f) {
                for (int c = 0; c < 2; ++c) {
                    const float d1 = t2[c] - t0[c];
                    const float d2 = t1[c] - t0[c];
                    const Vec3f gradient = (1.0f / det) * ((d1 * g22 - d2 * g12) * e1 + (d2 * g11 - d1 * g12) * e2);
                    store_vec3(gradient, c == 0 ? out.du : out.dv);
                }
            }
        }
    }
    const HitNormals n = hit_normals(tables, hit, direction);
    out.back_face = n.back_face ? 1 : 0;
    store_vec3(n.geometric, out.geometric_normal);
    store_vec3(n.shading, out.shading_normal);
    return out;
}

}  // namespace orvik
