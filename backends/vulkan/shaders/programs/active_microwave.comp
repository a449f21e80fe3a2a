// active_microwave.spv: the microwave wavefront, one invocation per ray in
// three passes over the per-ray state: start (the ray's state from its
// origin and direction), walk (through crowns, off soil and trunks, up to
// max_depth interactions) and finish (the atmosphere, the results). The
// walk is lib/microwave_walk.glsl over this program's ray queries and the
// caller's tables, described in shared/microwave_records.h.
#version 460
#extension GL_EXT_ray_query : require
#extension GL_GOOGLE_include_directive : require

#include "shared/microwave_records.h"

layout(local_size_x = MICROWAVE_WORKGROUP) in;

layout(set = 0, binding = 0) uniform accelerationStructureEXT top_level;
layout(std430, set = 0, binding = 1) readonly buffer Origins { vec4 origins[]; };
layout(std430, set = 0, binding = 2) readonly buffer Directions { vec4 directions[]; };
layout(std430, set = 0, binding = 3) readonly buffer Triangles { MicrowaveTriangle scene_triangles[]; };
layout(std430, set = 0, binding = 4) readonly buffer Offsets { int instance_primitive_offsets[]; };
layout(std430, set = 0, binding = 5) readonly buffer MaterialMap { int material_map[]; };
layout(std430, set = 0, binding = 6) readonly buffer PassiveSoil { float passive_soil_table[]; };
layout(std430, set = 0, binding = 7) readonly buffer ActiveSoil { float active_soil_table[]; };
layout(std430, set = 0, binding = 8) readonly buffer SmoothSoil { float smooth_soil_table[]; };
layout(std430, set = 0, binding = 9) readonly buffer Vegetation { MicrowaveClassRecord vegetation_records[]; };
layout(std430, set = 0, binding = 10) readonly buffer Luts { MicrowaveLutRecord lut_records[]; };
layout(std430, set = 0, binding = 11) readonly buffer Mueller { float mueller_lut[]; };
layout(std430, set = 0, binding = 12) readonly buffer CosineCdf { float cosine_cdf[]; };
layout(std430, set = 0, binding = 13) readonly buffer AzimuthCdf { float azimuth_cdf[]; };
layout(std430, set = 0, binding = 14) readonly buffer TrunkResponse { float trunk_response_table[]; };
layout(std430, set = 0, binding = 15) readonly buffer Trunks { MicrowaveClassRecord trunk_records[]; };
layout(std430, set = 0, binding = 16) readonly buffer TrunkDihedral { float trunk_dihedral_scattering[]; };
layout(std430, set = 0, binding = 17) readonly buffer DihedralGround { float dihedral_ground_table[]; };
layout(std430, set = 0, binding = 18) buffer States { MicrowaveRayState states[]; };
layout(std430, set = 0, binding = 19) writeonly buffer Results { vec4 results[]; };
layout(push_constant, std430) uniform Push { MicrowavePushConstants push; };

#include "lib/microwave_walk.glsl"

MicrowaveSceneHit closest_scene_hit(vec3 origin, vec3 direction) {
    MicrowaveSceneHit h = MicrowaveSceneHit(false, kMicrowaveRayEnd, vec3(0.0, 0.0, 1.0), -1, false, false);
    rayQueryEXT query;
    rayQueryInitializeEXT(query, top_level, gl_RayFlagsOpaqueEXT, 0xFF, origin, kRayStart, direction,
                          kMicrowaveRayEnd);
    while (rayQueryProceedEXT(query)) {
    }
    if (rayQueryGetIntersectionTypeEXT(query, true) != gl_RayQueryCommittedIntersectionTriangleEXT) return h;
    int instance = rayQueryGetIntersectionInstanceCustomIndexEXT(query, true);
    int primitive = rayQueryGetIntersectionPrimitiveIndexEXT(query, true);
    MicrowaveTriangle tri = scene_triangles[instance_primitive_offsets[instance] + primitive];
    h.hit = true;
    h.t = rayQueryGetIntersectionTEXT(query, true);
    h.normal = vec3(tri.normal_x, tri.normal_y, tri.normal_z);
    h.material = tri.material_id;
    h.back_face = dot(direction, h.normal) > 0.0;
    h.inward = tri.inward != 0u;
    return h;
}

MicrowaveWalkSettings walk_settings() {
    return MicrowaveWalkSettings(push.active_mode != 0u, push.max_depth, push.air_temperature, push.atmosphere_tau,
                                 push.num_repetitions, push.scene_x_size, push.scene_y_size,
                                 SceneHeights(push.bottom_height, push.top_height));
}

MicrowaveTableClasses table_classes() {
    return MicrowaveTableClasses(push.soil_count, push.vegetation_count, push.trunk_count, push.response_table_size);
}

void start(uint i) {
    MicrowaveRayState s = microwave_ray_start(walk_settings(), origins[i].xyz, directions[i].xyz);
    Pcg32 rng;
    seed(rng, uvec2(push.first_ray + i, 0u), uvec2(0x6d77u, 0u));
    s.random = uvec4(rng.state, rng.inc);
    states[i] = s;
}

void walk(uint i) {
    MicrowaveRayState s = states[i];
    if (s.status != MICROWAVE_RAY_WALKING) return;
    Pcg32 rng;
    rng.state = s.random.xy;
    rng.inc = s.random.zw;
    microwave_walk(table_classes(), walk_settings(), s, rng);
    s.random = uvec4(rng.state, rng.inc);
    states[i] = s;
}

void finish(uint i) { results[i] = microwave_finish(walk_settings(), states[i]); }

void main() {
    uint group = gl_WorkGroupID.y * push.dispatch_width + gl_WorkGroupID.x;
    uint i = group * MICROWAVE_WORKGROUP + gl_LocalInvocationID.x;
    if (i >= push.ray_count) return;
    if (push.pass_index == MICROWAVE_PASS_START) {
        start(i);
    } else if (push.pass_index == MICROWAVE_PASS_WALK) {
        walk(i);
    } else {
        finish(i);
    }
}
