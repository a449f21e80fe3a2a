// Expansion of a committed ray-query hit into the closest-hit record over
// the device view of the scene (shared/optical_records.h), the twin of
// core/shading/expand_hit.h: world normals facing against the ray,
// the interpolated shading normal and texture coordinates, and the world
// gradients of the texture coordinates.
//
// A program that includes this file declares first the arrays `positions`
// and `normals` (vec4 per vertex, all meshes), `texcoords` (vec4 (u, v, 1, 0)
// per vertex, zeros for a mesh without them), `triangles` (uvec4 of
// mesh-local indices), `mesh_records` (OpticalMeshRecord), `instance_records`
// (OpticalInstanceRecord) and `instance_primitive_offsets` (int). A program
// that reads no per-primitive inputs defines ORVIK_HIT_WITHOUT_PRIMITIVE_IDS
// (global primitive ids stay -1) and one without textures
// ORVIK_HIT_WITHOUT_TEXCOORDS (no texture coordinates); neither then
// declares that array.
#ifndef ORVIK_LIB_EXPAND_HIT_GLSL
#define ORVIK_LIB_EXPAND_HIT_GLSL

#include "lib/closest_hit.glsl"
#include "lib/preliminary_hit.glsl"
#include "lib/vec3.glsl"
#include "shared/optical_records.h"

vec3 place_point(mat4x3 m, vec3 p) {
    return vec3(m[0][0] * p.x + m[1][0] * p.y + m[2][0] * p.z + m[3][0],
                m[0][1] * p.x + m[1][1] * p.y + m[2][1] * p.z + m[3][1],
                m[0][2] * p.x + m[1][2] * p.y + m[2][2] * p.z + m[3][2]);
}

// The closest-hit record of `hit` of the instance placed by object_to_world,
// found on origin + t direction; the distance is hit.t - pull_back (at
// least 0) for a ray started pull_back behind the caller's origin.
ClosestHit expand_hit(int instance_count, PreliminaryHit hit, mat4x3 object_to_world, vec3 origin, vec3 direction,
                      float pull_back) {
    ClosestHit out_hit = closest_miss(0.0);
    out_hit.hit = true;
    out_hit.position = origin + hit.t * direction;
    float t = hit.t - pull_back;
    out_hit.t = t < 0.0 ? 0.0 : t;
    out_hit.primitive_id = hit.primitive;
    vec3 up = vec3(0.0, 0.0, 1.0);
    vec3 geometric = normalized_or(hit.ng, up);
    vec3 shading = geometric;
    if (hit.instance >= 0 && hit.instance < instance_count) {
        OpticalMeshRecord mesh = mesh_records[instance_records[hit.instance].mesh_id];
        out_hit.material_id = mesh.material_id;
        out_hit.instance_index = hit.instance;
#ifndef ORVIK_HIT_WITHOUT_PRIMITIVE_IDS
        out_hit.global_primitive_id = instance_primitive_offsets[hit.instance] + hit.primitive;
#endif
        mat4x3 m = object_to_world;
        geometric = normalized_or(transform_normal(m, hit.ng), up);
        shading = geometric;
        float u = hit.u;
        float v = hit.v;
        float w = 1.0 - u - v;
        if (hit.primitive >= 0) {
            uvec4 tri = triangles[mesh.first_triangle + hit.primitive];
            if (mesh.first_normal >= 0) {
                vec3 n0 = normals[mesh.first_normal + int(tri.x)].xyz;
                vec3 n1 = normals[mesh.first_normal + int(tri.y)].xyz;
                vec3 n2 = normals[mesh.first_normal + int(tri.z)].xyz;
                shading = normalized_or(transform_normal(m, w * n0 + u * n1 + v * n2), geometric);
            }
#ifndef ORVIK_HIT_WITHOUT_TEXCOORDS
            vec4 t0 = texcoords[mesh.first_vertex + int(tri.x)];
            vec4 t1 = texcoords[mesh.first_vertex + int(tri.y)];
            vec4 t2 = texcoords[mesh.first_vertex + int(tri.z)];
            if (t0.z != 0.0) {
                out_hit.has_uv = true;
                out_hit.uv = w * t0.xy + u * t1.xy + v * t2.xy;
                // Gradients of u and v over the triangle plane from the Gram
                // matrix of the world edges; skipped when it is singular.
                vec3 p0 = place_point(m, positions[mesh.first_vertex + int(tri.x)].xyz);
                vec3 p1 = place_point(m, positions[mesh.first_vertex + int(tri.y)].xyz);
                vec3 p2 = place_point(m, positions[mesh.first_vertex + int(tri.z)].xyz);
                vec3 e1 = p2 - p0;
                vec3 e2 = p1 - p0;
                float g11 = dot(e1, e1);
                float g22 = dot(e2, e2);
                float g12 = dot(e1, e2);
                float det = g11 * g22 - g12 * g12;
                if (is_finite(det) && det > 1e-20) {
                    for (int c = 0; c < 2; ++c) {
                        float d1 = t2[c] - t0[c];
                        float d2 = t1[c] - t0[c];
                        vec3 gradient = (1.0 / det) * ((d1 * g22 - d2 * g12) * e1 + (d2 * g11 - d1 * g12) * e2);
                        if (c == 0) {
                            out_hit.du = gradient;
                        } else {
                            out_hit.dv = gradient;
                        }
                    }
                }
            }
#endif
        }
    }
    if (dot(direction, geometric) > 0.0) {
        out_hit.back_face = true;
        geometric = -1.0 * geometric;
    }
    if (dot(shading, geometric) < 0.0) shading = -1.0 * shading;
    out_hit.geometric_normal = geometric;
    out_hit.shading_normal = shading;
    return out_hit;
}

#endif
