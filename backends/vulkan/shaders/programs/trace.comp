// trace.spv: one closest-hit ray query per ray.
//
// Vulkan decides facing in object space; the CPU module's front is the side
// the world normal (P1 - P0) x (P2 - P0) points to, which a mirroring
// instance turns over. front_face is the CPU module's.
#version 460
#extension GL_EXT_ray_query : require
#extension GL_GOOGLE_include_directive : require

#include "shared/trace_records.h"

layout(local_size_x = 64) in;

layout(set = 0, binding = 0) uniform accelerationStructureEXT top_level;
layout(std430, set = 0, binding = 1) readonly buffer Rays { TraceRay rays[]; };
layout(std430, set = 0, binding = 2) writeonly buffer Hits { TraceHit hits[]; };
layout(push_constant) uniform Push { uint ray_count; };

// A ray query is defined only for finite origins and directions and for
// 0 <= t_min <= t_max (neither NaN); any other ray is a miss.
bool traceable(vec3 origin, vec3 direction, float t_min, float t_max) {
    bool finite = !any(isnan(origin)) && !any(isinf(origin)) && !any(isnan(direction)) && !any(isinf(direction));
    return finite && t_min >= 0.0 && t_max >= t_min;
}

void main() {
    // Large batches fold the grid into y; the width is the dispatch's own.
    uint group = gl_WorkGroupID.y * gl_NumWorkGroups.x + gl_WorkGroupID.x;
    uint index = group * gl_WorkGroupSize.x + gl_LocalInvocationID.x;
    if (index >= ray_count) return;
    TraceRay ray = rays[index];
    vec3 origin = vec3(ray.origin_x, ray.origin_y, ray.origin_z);
    vec3 direction = vec3(ray.direction_x, ray.direction_y, ray.direction_z);

    TraceHit result;
    result.t = ray.t_max;
    result.instance = -1;
    result.primitive = -1;
    result.hit = 0u;
    result.u = 0.0;
    result.v = 0.0;
    result.front_face = 0u;
    result.reserved = 0u;
    if (!traceable(origin, direction, ray.t_min, ray.t_max)) {
        hits[index] = result;
        return;
    }
    rayQueryEXT query;
    rayQueryInitializeEXT(query, top_level, gl_RayFlagsOpaqueEXT, 0xFF, origin, ray.t_min, direction, ray.t_max);
    while (rayQueryProceedEXT(query)) {
    }
    if (rayQueryGetIntersectionTypeEXT(query, true) == gl_RayQueryCommittedIntersectionTriangleEXT) {
        mat4x3 m = rayQueryGetIntersectionObjectToWorldEXT(query, true);
        bool mirrored = determinant(mat3(m)) < 0.0;
        bool object_front = rayQueryGetIntersectionFrontFaceEXT(query, true);
        vec2 barycentrics = rayQueryGetIntersectionBarycentricsEXT(query, true);
        result.t = rayQueryGetIntersectionTEXT(query, true);
        result.instance = rayQueryGetIntersectionInstanceCustomIndexEXT(query, true);
        result.primitive = rayQueryGetIntersectionPrimitiveIndexEXT(query, true);
        result.hit = 1u;
        result.u = barycentrics.x;
        result.v = barycentrics.y;
        result.front_face = (object_front != mirrored) ? 1u : 0u;
    }
    hits[index] = result;
}
