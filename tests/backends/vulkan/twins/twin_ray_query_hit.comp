#version 460
#extension GL_EXT_ray_query : require
#extension GL_GOOGLE_include_directive : require
// The closest hit of a ray query expanded over the device scene records:
// what the transport programs build from their own queries.
#include "hit_twin_records.h"
#include "shared/optical_records.h"

layout(local_size_x = 64) in;
layout(push_constant) uniform Push {
    uint count;
    uint grid_x;
    int instance_count;
};

layout(set = 0, binding = 0) uniform accelerationStructureEXT top_level;
layout(std430, binding = 1) readonly buffer Rays { HitRay rays[]; };
layout(std430, binding = 2) writeonly buffer Results { HitResult results[]; };
layout(std430, binding = 3) readonly buffer Positions { vec4 positions[]; };
layout(std430, binding = 4) readonly buffer Normals { vec4 normals[]; };
layout(std430, binding = 5) readonly buffer Texcoords { vec4 texcoords[]; };
layout(std430, binding = 6) readonly buffer Triangles { uvec4 triangles[]; };
layout(std430, binding = 7) readonly buffer Meshes { OpticalMeshRecord mesh_records[]; };
layout(std430, binding = 8) readonly buffer Instances { OpticalInstanceRecord instance_records[]; };
layout(std430, binding = 9) readonly buffer Offsets { int instance_primitive_offsets[]; };

#include "lib/expand_hit.glsl"

void main() {
    uint index = (gl_WorkGroupID.y * grid_x + gl_WorkGroupID.x) * 64u + gl_LocalInvocationID.x;
    if (index >= count) return;
    HitRay ray = rays[index];
    rayQueryEXT query;
    rayQueryInitializeEXT(query, top_level, gl_RayFlagsOpaqueEXT, 0xFF, ray.origin.xyz, ray.origin.w,
                          ray.direction.xyz, ray.direction.w);
    while (rayQueryProceedEXT(query)) {
    }
    ClosestHit h = closest_miss(ray.direction.w);
    if (rayQueryGetIntersectionTypeEXT(query, true) == gl_RayQueryCommittedIntersectionTriangleEXT) {
        mat4x3 m = rayQueryGetIntersectionObjectToWorldEXT(query, true);
        int instance = rayQueryGetIntersectionInstanceCustomIndexEXT(query, true);
        int primitive = rayQueryGetIntersectionPrimitiveIndexEXT(query, true);
        vec2 barycentrics = rayQueryGetIntersectionBarycentricsEXT(query, true);
        OpticalMeshRecord mesh = mesh_records[instance_records[instance].mesh_id];
        uvec4 tri = triangles[mesh.first_triangle + primitive];
        vec3 ng = triangle_geometric_normal(positions[mesh.first_vertex + int(tri.x)].xyz,
                                            positions[mesh.first_vertex + int(tri.y)].xyz,
                                            positions[mesh.first_vertex + int(tri.z)].xyz);
        PreliminaryHit p = PreliminaryHit(rayQueryGetIntersectionTEXT(query, true), primitive, instance,
                                          barycentrics.x, barycentrics.y, ng);
        h = expand_hit(instance_count, p, m, ray.origin.xyz, ray.direction.xyz, 0.0);
    }
    results[index].position = vec4(h.position, 0.0);
    results[index].shading_normal = vec4(h.shading_normal, 0.0);
    results[index].geometric_normal = vec4(h.geometric_normal, 0.0);
    results[index].du = vec4(h.du, 0.0);
    results[index].dv = vec4(h.dv, 0.0);
    results[index].uv = h.uv;
    results[index].t = h.t;
    results[index].material_id = h.material_id;
    results[index].primitive_id = h.primitive_id;
    results[index].global_primitive_id = h.global_primitive_id;
    results[index].instance_index = h.instance_index;
    results[index].hit = h.hit ? 1u : 0u;
    results[index].back_face = h.back_face ? 1u : 0u;
    results[index].has_uv = h.has_uv ? 1u : 0u;
}
