// vulkan_trace_distance.spv: the raw ray-query rate, for benchmarks only. One
// closest-hit query per ray and nothing else; writes the distance (-1 on a
// miss).
#version 460
#extension GL_EXT_ray_query : require
#extension GL_GOOGLE_include_directive : require

#include "shared/trace_records.h"

layout(local_size_x = 64) in;

layout(set = 0, binding = 0) uniform accelerationStructureEXT top_level;
layout(std430, set = 0, binding = 1) readonly buffer Rays { TraceRay rays[]; };
layout(std430, set = 0, binding = 2) writeonly buffer Distances { float distances[]; };
layout(push_constant) uniform Push { uint ray_count; };

void main() {
    uint group = gl_WorkGroupID.y * gl_NumWorkGroups.x + gl_WorkGroupID.x;
    uint index = group * gl_WorkGroupSize.x + gl_LocalInvocationID.x;
    if (index >= ray_count) return;
    TraceRay ray = rays[index];
    rayQueryEXT query;
    rayQueryInitializeEXT(query, top_level, gl_RayFlagsOpaqueEXT, 0xFF, vec3(ray.origin_x, ray.origin_y, ray.origin_z),
                          ray.t_min, vec3(ray.direction_x, ray.direction_y, ray.direction_z), ray.t_max);
    while (rayQueryProceedEXT(query)) {
    }
    bool hit = rayQueryGetIntersectionTypeEXT(query, true) == gl_RayQueryCommittedIntersectionTriangleEXT;
    distances[index] = hit ? rayQueryGetIntersectionTEXT(query, true) : -1.0;
}
