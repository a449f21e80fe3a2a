// One microwave ray through soil, crowns and trunks, the twin of
// core/transport/microwave_walk.h over the caller's response tables (its
// MicrowaveTableClasses). A program that includes this file declares first
// the buffers `material_map`, `passive_soil_table`, `active_soil_table`,
// `dihedral_ground_table`, `trunk_response_table`,
// `trunk_dihedral_scattering`, `vegetation_records`, `trunk_records`,
// `lut_records`, `mueller_lut`, `cosine_cdf` and `azimuth_cdf` (layouts in
// shared/microwave_records.h), and the tracer `MicrowaveSceneHit
// closest_scene_hit(vec3 origin, vec3 direction)` after the struct below
// (back_face: the ray meets the face's back, running along its winding
// normal; inward: the face is of a crown wound inward).
#ifndef ORVIK_LIB_MICROWAVE_WALK_GLSL
#define ORVIK_LIB_MICROWAVE_WALK_GLSL

#include "lib/constants.glsl"
#include "lib/microwave_crowns.glsl"
#include "lib/microwave_wavefront.glsl"
#include "lib/pcg32.glsl"
#include "lib/ray_offset.glsl"
#include "lib/repetition.glsl"

const uint kMicrowaveMaxCrossings = 256u;
const float kMicrowaveRayEnd = 1e30;

const int kMicrowaveSoil = 1;
const int kMicrowaveVegetation = 2;
const int kMicrowaveTrunk = 3;

struct MicrowaveSceneHit {
    bool hit;
    float t;
    vec3 normal;  // unit, world (either side)
    int material;
    bool back_face;  // the ray meets the face's back: it runs along the face's normal
    bool inward;     // the face is of a crown whose normals point into it
};

struct MicrowaveWalkSettings {
    bool active_mode;
    int max_depth;
    float air_temperature;
    float atmosphere_tau;
    int num_repetitions;
    float scene_x_size;
    float scene_y_size;
    SceneHeights heights;  // where the scene's geometry lies
};

// The counts of the caller's tables; the tables are the program's buffers.
struct MicrowaveTableClasses {
    int soil_count;
    int vegetation_count;
    int trunk_count;
    int response_table_size;
};

struct MicrowaveCrown {
    float extinction;
    float albedo;
    float temperature;
    MicrowaveLutRecord lut;
};

MicrowaveSceneHit closest_scene_hit(vec3 origin, vec3 direction);

bool microwave_repeats(MicrowaveWalkSettings settings) {
    return settings.num_repetitions > 0 && settings.scene_x_size > 0.0 && settings.scene_y_size > 0.0;
}

// The view ray, before its first interaction, crosses the periodic scene
// whatever the count (light_wrap_limit); later stretches the scene's count.
int microwave_wrap_limit(MicrowaveWalkSettings settings, int depth) {
    return depth == 0 ? light_wrap_limit(settings.num_repetitions, settings.heights) : settings.num_repetitions;
}

MicrowaveSceneHit closest_hit_through_tiles(MicrowaveWalkSettings settings, inout vec3 origin, vec3 direction,
                                            int wrap_limit) {
    MicrowaveSceneHit h = closest_scene_hit(origin, direction);
    if (h.hit || !microwave_repeats(settings)) return h;
    for (int wrap = 0;; ++wrap) {
        WallDistance wall = next_wrap_wall(origin, direction, settings.scene_x_size, settings.scene_y_size,
                                           settings.heights, wrap, wrap_limit);
        if (wall.axis == -1) return h;
        origin = wrap_into_tile(origin + direction * wall.distance, direction, wall.axis, settings.scene_x_size,
                                settings.scene_y_size);
        h = closest_scene_hit(origin, direction);
        if (h.hit) return h;
    }
    return h;
}

// Off the face, and back into the tile where the face lies on a tile wall.
vec3 microwave_step_off(MicrowaveWalkSettings settings, vec3 point, vec3 normal, vec3 d) {
    vec3 p = offset_ray_origin(point, normal, d);
    return microwave_repeats(settings) ? keep_in_tile(p, d, settings.scene_x_size, settings.scene_y_size) : p;
}

// The ray's state without its random stream (the program seeds it).
MicrowaveRayState microwave_ray_start(MicrowaveWalkSettings settings, vec3 o, vec3 d) {
    MicrowaveRayState s;
    float len = sqrt(dot(d, d));
    bool finite = !any(isnan(o)) && !any(isinf(o)) && !any(isnan(d)) && !any(isinf(d));
    s.status = (finite && len > 0.0) ? MICROWAVE_RAY_WALKING : MICROWAVE_RAY_INVALID;
    d = s.status == MICROWAVE_RAY_WALKING ? d / len : vec3(0.0, 0.0, -1.0);
    if (microwave_repeats(settings) && s.status == MICROWAVE_RAY_WALKING) {
        // Into the tile where the ray comes down through the scene's top.
        o = enter_repetitive_tile(o, d, settings.num_repetitions, settings.scene_x_size, settings.scene_y_size,
                                  settings.heights.top);
        o = keep_in_tile(o, d, settings.scene_x_size, settings.scene_y_size);
    }
    s.position = vec4(o, abs(d.z));
    s.direction = vec4(d, 0.0);
    s.weight = vec4(1.0);
    s.accumulated = vec4(0.0);
    s.random = uvec4(0u);
    s.depth = 0;
    s.vegetation = -1;
    s.crossings = 0u;
    s.reserved[0] = vec4(0.0);
    s.reserved[1] = vec4(0.0);
    s.reserved[2] = vec4(0.0);
    s.reserved[3] = vec4(0.0);
    return s;
}

// MicrowaveTableClasses' members.
int class_of(MicrowaveTableClasses classes, int material) {
    return material >= 0 && material < material_map.length() ? material_map[material] : -1;
}

int class_kind(MicrowaveTableClasses classes, int cls) {
    if (cls < 0) return 0;
    if (cls < classes.soil_count) return kMicrowaveSoil;
    return cls < classes.soil_count + classes.vegetation_count ? kMicrowaveVegetation : kMicrowaveTrunk;
}

MicrowaveCrown crown(MicrowaveTableClasses classes, int cls) {
    int v = cls - classes.soil_count;
    MicrowaveClassRecord record = vegetation_records[v];
    return MicrowaveCrown(record.values[0], record.values[1], record.values[2], lut_records[v]);
}

vec4 rows(int table, int row, int nodes, float mu) {
    return vec4(interpolate_cosine_table(table, row, nodes, 4, 0, mu),
                interpolate_cosine_table(table, row, nodes, 4, 1, mu),
                interpolate_cosine_table(table, row, nodes, 4, 2, mu),
                interpolate_cosine_table(table, row, nodes, 4, 3, mu));
}

// The trunk's row from its specular matrices starting at mueller_lut[offset].
vec4 trunk_specular_response(uint offset, int rows, float temperature_k, float mu) {
    float r[2];
    for (int k = 0; k < 2; ++k) {
        uint element = offset + uint(5 * k);
        float value = mueller_lut[element];
        if (rows > 1) {
            MicrowaveCosineNode node = microwave_cosine_node(rows, mu);
            uint lower = element + uint(node.lower) * 16u;
            value = mueller_lut[lower] + node.fraction * (mueller_lut[lower + 16u] - mueller_lut[lower]);
        }
        r[k] = clamp_like_host(value, 1.0);
    }
    return vec4((1.0 - r[0]) * temperature_k, (1.0 - r[1]) * temperature_k, r[0], r[1]);
}

vec4 passive_response(MicrowaveTableClasses classes, int cls, float mu) {
    int R = classes.response_table_size;
    if (cls < classes.soil_count) return rows(kPassiveSoilTable, cls, R, mu);
    int t = cls - classes.soil_count - classes.vegetation_count;
    MicrowaveLutRecord lut = lut_records[classes.vegetation_count + t];
    if (lut.specular_rows > 0u) {
        return trunk_specular_response(lut.specular_offset, int(lut.specular_rows), trunk_records[t].values[3], mu);
    }
    return rows(kTrunkResponseTable, t, R, mu);
}

vec4 active_soil(MicrowaveTableClasses classes, int cls, float mu) {
    return rows(kActiveSoilTable, cls, classes.response_table_size, mu);
}

vec2 trunk_ground(MicrowaveTableClasses classes, int trunk, int soil, vec3 d, vec3 ground_normal) {
    int row = trunk - classes.soil_count - classes.vegetation_count;
    float mu = abs(dot(d, ground_normal));
    MicrowaveClassRecord axis = trunk_records[row];
    float azimuth = atan(d.y, d.x) - trunk_axis_azimuth(axis.values[4], axis.values[5], axis.values[6]);
    int cell = trunk_dihedral_index(mu, azimuth) + row * MICROWAVE_DIHEDRAL_COSINES * MICROWAVE_DIHEDRAL_AZIMUTHS * 2;
    int R = classes.response_table_size;
    vec2 ground_reflectivity = vec2(interpolate_cosine_table(kDihedralGroundTable, soil, R, 2, 0, mu),
                                    interpolate_cosine_table(kDihedralGroundTable, soil, R, 2, 1, mu));
    return vec2(trunk_dihedral_scattering[cell], trunk_dihedral_scattering[cell + 1]) * ground_reflectivity;
}

vec2 trunk_ground_bounce(MicrowaveTableClasses classes, MicrowaveWalkSettings settings, int trunk, vec3 p, vec3 d,
                         vec3 trunk_normal) {
    vec3 down = vec3(0.0, 0.0, -1.0);
    vec3 from = offset_ray_origin(p, trunk_normal, -d);
    MicrowaveSceneHit ground = closest_hit_through_tiles(settings, from, down, settings.num_repetitions);
    if (!ground.hit) return vec2(0.0);
    int cls = class_of(classes, ground.material);
    if (cls < 0 || class_kind(classes, cls) != kMicrowaveSoil) return vec2(0.0);
    return trunk_ground(classes, trunk, cls, d, ground.normal);
}

void microwave_walk(MicrowaveTableClasses classes, MicrowaveWalkSettings settings, inout MicrowaveRayState s,
                    inout Pcg32 rng) {
    if (s.status != MICROWAVE_RAY_WALKING) return;
    bool active_mode = settings.active_mode;
    vec3 p = s.position.xyz;
    vec3 d = s.direction.xyz;
    while (s.status == MICROWAVE_RAY_WALKING) {
        MicrowaveSceneHit h = closest_hit_through_tiles(settings, p, d, microwave_wrap_limit(settings, s.depth));
        int cls = h.hit ? class_of(classes, h.material) : -1;
        int kind = cls < 0 ? 0 : class_kind(classes, cls);
        MicrowaveCrownStep crowns =
            microwave_crown_step(s.vegetation, kind == kMicrowaveVegetation ? cls : -1, h.back_face, h.inward);
        s.vegetation = crowns.stretch;
        if (s.vegetation >= 0) {
            MicrowaveCrown veg = crown(classes, s.vegetation);
            float t = slab_transmittance(veg.extinction, h.hit ? h.t : 0.0);
            MicrowaveLutRecord lut = veg.lut;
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
                float emitted = vegetation_segment_emission(veg.temperature, veg.albedo, t);
                s.accumulated.xy += s.weight.xy * emitted;
                bool may_scatter = s.depth + 1 < settings.max_depth && lut.incident_bins > 0u;
                if (may_scatter && h.hit && next_float(rng) >= t) {
                    float u1 = next_float(rng);
                    float u2 = next_float(rng);
                    float u3 = next_float(rng);
                    float u4 = next_float(rng);
                    MuellerSample ms = sample_mueller_direction(lut.cosine_cdf_offset, lut.azimuth_cdf_offset,
                                                                int(lut.incident_bins), int(lut.scattered_bins),
                                                                int(lut.azimuth_bins), d.z, u1, u2, u3, u4);
                    if (ms.cell >= 0) {
                        float along = next_float(rng) * h.t;
                        p = p + d * along;
                        float phi = atan(d.y, d.x) + ms.azimuth;
                        float sin_s = sqrt(max(0.0, 1.0 - ms.cos_scattered * ms.cos_scattered));
                        d = vec3(sin_s * cos(phi), sin_s * sin(phi), ms.cos_scattered);
                        s.weight.xy *= veg.albedo;
                        s.depth += 1;
                        continue;
                    }
                }
                if (!may_scatter) {
                    s.accumulated.xy += s.weight.xy * veg.albedo * (1.0 - t) * veg.temperature;
                    s.weight.xy *= t;
                }
            }
        }
        if (!h.hit) {
            if (!active_mode && d.z > 0.0) {
                s.accumulated.xy +=
                    s.weight.xy * sky_brightness_k(settings.air_temperature, settings.atmosphere_tau, d.z);
            }
            s.status = MICROWAVE_RAY_DONE;
            break;
        }
        vec3 hit_point = p + d * h.t;
        float mu = abs(dot(d, h.normal));
        if (kind != kMicrowaveSoil && kind != kMicrowaveTrunk) {
            s.vegetation = crowns.after;
            p = microwave_step_off(settings, hit_point, h.normal, d);
            s.crossings += 1u;
            if (s.crossings >= kMicrowaveMaxCrossings) s.status = MICROWAVE_RAY_DONE;
            continue;
        }
        bool soil = kind == kMicrowaveSoil;
        if (active_mode) {
            if (soil) {
                s.accumulated += s.weight.x * active_soil(classes, cls, mu);
            } else if (s.depth + 1 < settings.max_depth) {
                vec2 bounce = trunk_ground_bounce(classes, settings, cls, hit_point, d, h.normal);
                s.accumulated.x += s.weight.x * bounce.x;
                s.accumulated.w += s.weight.x * bounce.y;
            }
            s.status = MICROWAVE_RAY_DONE;
            break;
        }
        vec4 row = passive_response(classes, cls, mu);
        s.accumulated.xy += s.weight.xy * row.xy;
        s.weight.xy *= row.zw;
        s.depth += 1;
        vec3 mirrored = d - h.normal * (2.0 * dot(d, h.normal));
        if (s.depth < settings.max_depth) {
            p = microwave_step_off(settings, hit_point, h.normal, mirrored);
            d = mirrored;
            continue;
        }
        s.accumulated.xy += s.weight.xy * sky_brightness_k(settings.air_temperature, settings.atmosphere_tau, mirrored.z);
        s.status = MICROWAVE_RAY_DONE;
    }
    s.position.xyz = p;
    s.direction.xyz = d;
}

vec4 microwave_finish(MicrowaveWalkSettings settings, MicrowaveRayState s) {
    if (s.status == MICROWAVE_RAY_INVALID) return vec4(0.0);
    float mu = s.position.w;
    if (settings.active_mode) {
        return vec4(compose_active_channel(s.accumulated.x, settings.atmosphere_tau, mu),
                    compose_active_channel(s.accumulated.y, settings.atmosphere_tau, mu),
                    compose_active_channel(s.accumulated.z, settings.atmosphere_tau, mu),
                    compose_active_channel(s.accumulated.w, settings.atmosphere_tau, mu));
    }
    return vec4(compose_passive_channel(s.accumulated.x, settings.air_temperature, settings.atmosphere_tau, mu),
                compose_passive_channel(s.accumulated.y, settings.air_temperature, settings.atmosphere_tau, mu),
                s.accumulated.z * atmosphere_transmittance(settings.atmosphere_tau, mu),
                s.accumulated.w * atmosphere_transmittance(settings.atmosphere_tau, mu));
}

#endif
