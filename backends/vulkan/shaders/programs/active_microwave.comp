// active_microwave.spv: the microwave wavefront, one invocation per ray in
// three passes over the per-ray state: start (the ray's state from its
// origin and direction), walk (through crowns, off soil and trunks, up to
// max_depth interactions) and finish (the atmosphere, the results). The
// physics is lib/microwave_wavefront.glsl; the tables are described in
// shared/microwave_records.h.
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

#include "lib/constants.glsl"
#include "lib/microwave_wavefront.glsl"
#include "lib/pcg32.glsl"
#include "lib/ray_offset.glsl"
#include "lib/repetition.glsl"

// Boundaries a ray may pass without an interaction (transparent triangles,
// crown walls) before it is given up.
const uint kMaxCrossings = 256u;
const float kRayEnd = 1e30;

struct SceneHit {
    bool hit;
    float t;
    vec3 normal;  // unit, world
    int material;
};

SceneHit closest_scene_hit(vec3 origin, vec3 direction) {
    SceneHit h = SceneHit(false, kRayEnd, vec3(0.0, 0.0, 1.0), -1);
    rayQueryEXT query;
    rayQueryInitializeEXT(query, top_level, gl_RayFlagsOpaqueEXT, 0xFF, origin, kRayStart, direction, kRayEnd);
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
    return h;
}

// The closest hit, following a miss through the repetitive tile's walls.
SceneHit closest_hit_through_tiles(inout vec3 origin, vec3 direction) {
    SceneHit h = closest_scene_hit(origin, direction);
    if (h.hit || !(push.num_repetitions > 0 && push.scene_x_size > 0.0 && push.scene_y_size > 0.0)) return h;
    for (int wrap = 0;; ++wrap) {
        WallDistance wall = next_wrap_wall(origin, direction, push.scene_x_size, push.scene_y_size,
                                           unknown_scene_heights(), wrap, push.num_repetitions);
        if (wall.axis == -1) return h;
        origin = wrap_into_tile(origin + direction * wall.distance, direction, wall.axis, push.scene_x_size,
                                push.scene_y_size);
        h = closest_scene_hit(origin, direction);
        if (h.hit) return h;
    }
    return h;
}

Pcg32 load_stream(MicrowaveRayState s) {
    Pcg32 rng;
    rng.state = s.random.xy;
    rng.inc = s.random.zw;
    return rng;
}

void start(uint i) {
    MicrowaveRayState s;
    vec3 o = origins[i].xyz;
    vec3 d = directions[i].xyz;
    float len = sqrt(dot(d, d));
    bool finite = !any(isnan(o)) && !any(isinf(o)) && !any(isnan(d)) && !any(isinf(d));
    s.status = (finite && len > 0.0) ? MICROWAVE_RAY_WALKING : MICROWAVE_RAY_INVALID;
    d = s.status == MICROWAVE_RAY_WALKING ? d / len : vec3(0.0, 0.0, -1.0);
    if (push.num_repetitions > 0 && push.scene_x_size > 0.0 && push.scene_y_size > 0.0 &&
        s.status == MICROWAVE_RAY_WALKING) {
        o = keep_in_tile(o, d, push.scene_x_size, push.scene_y_size);
    }
    s.position = vec4(o, abs(d.z));
    s.direction = vec4(d, 0.0);
    s.weight = vec4(1.0);
    s.accumulated = vec4(0.0);
    Pcg32 rng;
    seed(rng, uvec2(i, 0u), uvec2(0x6d77u, 0u));
    s.random = uvec4(rng.state, rng.inc);
    s.depth = 0;
    s.vegetation = -1;
    s.crossings = 0u;
    s.reserved[0] = vec4(0.0);
    s.reserved[1] = vec4(0.0);
    s.reserved[2] = vec4(0.0);
    s.reserved[3] = vec4(0.0);
    states[i] = s;
}

// The two-way double bounce off trunk class `trunk` hit by a ray along d at
// p: the ground below, its soil class and incidence cosine pick the
// tables. Zero without a soil below.
vec2 trunk_ground_bounce(int trunk, vec3 p, vec3 d, vec3 trunk_normal) {
    vec3 down = vec3(0.0, 0.0, -1.0);
    vec3 from = offset_ray_origin(p, trunk_normal, -d);
    SceneHit ground = closest_hit_through_tiles(from, down);
    if (!ground.hit) return vec2(0.0);
    int cls = ground.material >= 0 && ground.material < material_map.length() ? material_map[ground.material] : -1;
    if (cls < 0 || cls >= push.soil_count) return vec2(0.0);
    float mu = abs(dot(d, ground.normal));
    MicrowaveClassRecord axis = trunk_records[trunk];
    float axis_azimuth = atan(axis.values[5], axis.values[4]);
    float azimuth = atan(d.y, d.x) - axis_azimuth;
    int cell = trunk_dihedral_index(mu, azimuth) +
               trunk * MICROWAVE_DIHEDRAL_COSINES * MICROWAVE_DIHEDRAL_AZIMUTHS * 2;
    int R = push.response_table_size;
    vec2 ground_reflectivity = vec2(interpolate_cosine_table(kDihedralGroundTable, cls, R, 2, 0, mu),
                                    interpolate_cosine_table(kDihedralGroundTable, cls, R, 2, 1, mu));
    return vec2(trunk_dihedral_scattering[cell], trunk_dihedral_scattering[cell + 1]) * ground_reflectivity;
}

void walk(uint i) {
    MicrowaveRayState s = states[i];
    if (s.status != MICROWAVE_RAY_WALKING) return;
    Pcg32 rng = load_stream(s);
    bool active_mode = push.active_mode != 0u;
    int R = push.response_table_size;
    int S = push.soil_count;
    int V = push.vegetation_count;
    vec3 p = s.position.xyz;
    vec3 d = s.direction.xyz;
    while (s.status == MICROWAVE_RAY_WALKING) {
        SceneHit h = closest_hit_through_tiles(p, d);
        // Inside a crown: the segment to the next hit attenuates and emits.
        if (s.vegetation >= 0) {
            MicrowaveClassRecord veg = vegetation_records[s.vegetation];
            float t = slab_transmittance(veg.values[0], h.hit ? h.t : 0.0);
            MicrowaveLutRecord lut = lut_records[s.vegetation];
            if (active_mode) {
                if (lut.incident_bins > 0u) {
                    int cell = backscatter_mueller_cell(int(lut.incident_bins), int(lut.scattered_bins),
                                                        int(lut.azimuth_bins), d.z);
                    uint m = lut.mueller_offset + uint(cell) * 16u;
                    vec4 phase = vec4(mueller_lut[m], mueller_lut[m + 1u], mueller_lut[m + 4u], mueller_lut[m + 5u]);
                    s.accumulated += s.weight.x * vec4(vegetation_backscatter(phase.x, d.z, t),
                                                       vegetation_backscatter(phase.y, d.z, t),
                                                       vegetation_backscatter(phase.z, d.z, t),
                                                       vegetation_backscatter(phase.w, d.z, t));
                }
                s.weight *= t * t;
            } else {
                float emitted = vegetation_segment_emission(veg.values[2], veg.values[1], t);
                s.accumulated.xy += s.weight.xy * emitted;
                bool may_scatter = s.depth + 1 < push.max_depth && lut.incident_bins > 0u;
                if (may_scatter && h.hit && next_float(rng) >= t) {
                    // Scattered inside the segment: a new direction from the
                    // class's tables, weighted by the albedo.
                    float u1 = next_float(rng);
                    float u2 = next_float(rng);
                    float u3 = next_float(rng);
                    float u4 = next_float(rng);
                    MuellerSample ms = sample_mueller_direction(lut.cosine_cdf_offset, lut.azimuth_cdf_offset,
                                                                int(lut.incident_bins), int(lut.scattered_bins),
                                                                int(lut.azimuth_bins), d.z, u1, u2, u3, u4);
                    if (ms.cell >= 0) {
                        float along = next_float(rng) * h.t;
                        p = p + along * d;
                        float phi = atan(d.y, d.x) + ms.azimuth;
                        float sin_s = sqrt(max(0.0, 1.0 - ms.cos_scattered * ms.cos_scattered));
                        d = vec3(sin_s * cos(phi), sin_s * sin(phi), ms.cos_scattered);
                        s.weight.xy *= veg.values[1];
                        s.depth += 1;
                        continue;
                    }
                }
                if (!may_scatter) {
                    // No interactions left: the scattered part closes at the
                    // crown's temperature.
                    s.accumulated.xy += s.weight.xy * veg.values[1] * (1.0 - t) * veg.values[2];
                    s.weight.xy *= t;
                }
            }
        }
        if (!h.hit) {
            if (!active_mode && d.z > 0.0) {
                s.accumulated.xy += s.weight.xy * sky_brightness_k(push.air_temperature, push.atmosphere_tau, d.z);
            }
            s.status = MICROWAVE_RAY_DONE;
            break;
        }
        vec3 hit_point = p + h.t * d;
        int cls = h.material >= 0 && h.material < material_map.length() ? material_map[h.material] : -1;
        float mu = abs(dot(d, h.normal));
        if (cls < 0 || (cls >= S && cls < S + V)) {
            // A transparent triangle or a crown wall: passed, entering or
            // leaving the crown.
            if (cls >= S) s.vegetation = s.vegetation < 0 ? cls - S : -1;
            p = offset_ray_origin(hit_point, h.normal, d);
            s.crossings += 1u;
            if (s.crossings >= kMaxCrossings) s.status = MICROWAVE_RAY_DONE;
            continue;
        }
        bool soil = cls < S;
        int row = soil ? cls : cls - S - V;
        if (active_mode) {
            if (soil) {
                s.accumulated += s.weight.x * vec4(interpolate_cosine_table(kActiveSoilTable, row, R, 4, 0, mu),
                                                   interpolate_cosine_table(kActiveSoilTable, row, R, 4, 1, mu),
                                                   interpolate_cosine_table(kActiveSoilTable, row, R, 4, 2, mu),
                                                   interpolate_cosine_table(kActiveSoilTable, row, R, 4, 3, mu));
            } else if (s.depth + 1 < push.max_depth) {
                vec2 bounce = trunk_ground_bounce(row, hit_point, d, h.normal);
                s.accumulated.x += s.weight.x * bounce.x;
                s.accumulated.w += s.weight.x * bounce.y;
            }
            s.status = MICROWAVE_RAY_DONE;
            break;
        }
        int table = soil ? kPassiveSoilTable : kTrunkResponseTable;
        vec2 emitted = vec2(interpolate_cosine_table(table, row, R, 4, 0, mu),
                            interpolate_cosine_table(table, row, R, 4, 1, mu));
        vec2 reflectivity = vec2(interpolate_cosine_table(table, row, R, 4, 2, mu),
                                 interpolate_cosine_table(table, row, R, 4, 3, mu));
        s.accumulated.xy += s.weight.xy * emitted;
        s.weight.xy *= reflectivity;
        s.depth += 1;
        vec3 mirrored = d - 2.0 * dot(d, h.normal) * h.normal;
        if (s.depth < push.max_depth) {
            p = offset_ray_origin(hit_point, h.normal, mirrored);
            d = mirrored;
            continue;
        }
        // No interactions left: the reflected sky, as if nothing blocked it.
        s.accumulated.xy += s.weight.xy * sky_brightness_k(push.air_temperature, push.atmosphere_tau, mirrored.z);
        s.status = MICROWAVE_RAY_DONE;
    }
    s.position.xyz = p;
    s.direction.xyz = d;
    s.random = uvec4(rng.state, rng.inc);
    states[i] = s;
}

void finish(uint i) {
    MicrowaveRayState s = states[i];
    if (s.status == MICROWAVE_RAY_INVALID) {
        results[i] = vec4(0.0);
        return;
    }
    float mu = s.position.w;
    if (push.active_mode != 0u) {
        results[i] = vec4(compose_active_channel(s.accumulated.x, push.atmosphere_tau, mu),
                          compose_active_channel(s.accumulated.y, push.atmosphere_tau, mu),
                          compose_active_channel(s.accumulated.z, push.atmosphere_tau, mu),
                          compose_active_channel(s.accumulated.w, push.atmosphere_tau, mu));
    } else {
        results[i] = vec4(compose_passive_channel(s.accumulated.x, push.air_temperature, push.atmosphere_tau, mu),
                          compose_passive_channel(s.accumulated.y, push.air_temperature, push.atmosphere_tau, mu),
                          s.accumulated.z * atmosphere_transmittance(push.atmosphere_tau, mu),
                          s.accumulated.w * atmosphere_transmittance(push.atmosphere_tau, mu));
    }
}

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
