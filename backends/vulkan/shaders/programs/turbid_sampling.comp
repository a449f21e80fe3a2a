// Leaf-area candidates of one Turbid owner's stream: the CPU candidate
// generator (backends/cpu/turbid/turbid_sampling.cpp) on the device, one
// invocation per candidate of the batch.
#version 460
#extension GL_GOOGLE_include_directive : require

#include "shared/turbid_kernel_records.h"

layout(local_size_x = TURBID_KERNEL_GROUP) in;

layout(std430, binding = 0) readonly buffer Triangles { vec4 boundary_vertices[]; };
layout(std430, binding = 1) writeonly buffer Positions { vec4 positions[]; };
layout(std430, binding = 2) writeonly buffer Normals { vec4 normals[]; };
layout(std430, binding = 3) writeonly buffer Indices { uint indices[]; };
layout(std430, binding = 4) writeonly buffer Status { uint status[]; };
layout(push_constant) uniform Push { TurbidSamplingPushConstants push; };

#define CLOSED_BOUNDARY_VERTEX(k, j) boundary_vertices[3u * (k) + (j)].xyz
#include "lib/closed_boundary.glsl"
#include "lib/turbid_candidate.glsl"

void main() {
    uint group = gl_WorkGroupID.y * gl_NumWorkGroups.x + gl_WorkGroupID.x;
    uint i = group * TURBID_KERNEL_GROUP + gl_LocalInvocationID.x;
    if (i >= push.candidate_count) return;
    TurbidCandidateStream stream;
    stream.triangle_count = push.triangle_count;
    stream.closed_orientation = push.closed_orientation;
    stream.bounds_min = push.bounds_min.xyz;
    stream.bounds_max = push.bounds_max.xyz;
    stream.leaf_angle_distribution = push.leaf_angle_distribution;
    stream.stream_key = push.stream_key;
    TurbidSamplingCandidate c = turbid_sampling_candidates(stream, push.first_candidate, i);
    positions[i] = vec4(c.position, 0.0);
    normals[i] = vec4(c.normal, 0.0);
    indices[i] = c.candidate_index;
    status[i] = c.status;
}
