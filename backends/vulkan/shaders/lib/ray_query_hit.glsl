// The closest hit of a ray between tmin and tmax by one ray query, expanded
// over the scene records (lib/expand_hit.glsl). A program that includes this
// file declares first its top level as `top_level` and the arrays that
// lib/expand_hit.glsl reads.
#ifndef ORVIK_LIB_RAY_QUERY_HIT_GLSL
#define ORVIK_LIB_RAY_QUERY_HIT_GLSL

#include "lib/expand_hit.glsl"
#include "lib/query_count.glsl"

ClosestHit query_closest_hit(vec3 origin, vec3 direction, float tmin, float tmax) {
    rayQueryEXT query;
    ORVIK_COUNT_QUERY();
    rayQueryInitializeEXT(query, top_level, gl_RayFlagsOpaqueEXT, 0xFF, origin, tmin, direction, tmax);
    while (rayQueryProceedEXT(query)) {
    }
    if (rayQueryGetIntersectionTypeEXT(query, true) != gl_RayQueryCommittedIntersectionTriangleEXT) {
        return closest_miss(tmax);
    }
    mat4x3 m = rayQueryGetIntersectionObjectToWorldEXT(query, true);
    int instance = rayQueryGetIntersectionInstanceCustomIndexEXT(query, true);
    int primitive = rayQueryGetIntersectionPrimitiveIndexEXT(query, true);
    vec2 barycentrics = rayQueryGetIntersectionBarycentricsEXT(query, true);
    OpticalMeshRecord mesh = mesh_records[instance_records[instance].mesh_id];
    uvec4 tri = triangles[mesh.first_triangle + primitive];
    vec3 ng = triangle_geometric_normal(positions[mesh.first_vertex + int(tri.x)].xyz,
                                        positions[mesh.first_vertex + int(tri.y)].xyz,
                                        positions[mesh.first_vertex + int(tri.z)].xyz);
    PreliminaryHit hit = PreliminaryHit(rayQueryGetIntersectionTEXT(query, true), primitive, instance,
                                        barycentrics.x, barycentrics.y, ng);
    return expand_hit(int(instance_records.length()), hit, m, origin, direction, 0.0);
}

#endif
