// One microwave ray through a scene of soil, vegetation crowns and trunks:
// its start, the walk (through crowns, off soil and trunks, up to max_depth
// interactions) and its values at the sensor through the atmosphere. The
// OptiX microwave programs run it over their traces and device materials;
// the Vulkan program active_microwave.spv is its GLSL twin
// (shaders/lib/microwave_walk.glsl), which reads the caller's response
// tables as MicrowaveTableClasses does.
//
// The walk reads its scene through two types:
// - a tracer: `MicrowaveSceneHit closest_scene_hit(Vec3f origin, Vec3f
//   direction) const`, the closest hit within one tile beyond kRayStart,
//   with whether the ray meets the face's back (runs along its normal
//   cross(v1 - v0, v2 - v0)) and whether the face is of a crown wound
//   inward (inward_crown_instances);
// - a class view (MicrowaveTableClasses here; the OptiX programs' view of
//   their materials): `int32_t class_of(int32_t material) const` (-1:
//   transparent), `int32_t class_kind(int32_t cls) const` (kMicrowaveSoil,
//   kMicrowaveVegetation, kMicrowaveTrunk; anything else is transparent),
//   `MicrowaveCrown crown(int32_t cls) const`, `MicrowaveResponse
//   passive_response(int32_t cls, float mu) const` (soil and trunks: TbH,
//   TbV in K, rH, rV), `MicrowaveResponse active_soil(int32_t cls, float mu)
//   const` (HH, HV, VH, VV) and `MicrowavePair trunk_ground(int32_t trunk,
//   int32_t soil, Vec3f d, Vec3f ground_normal) const` (the monostatic
//   trunk-ground double bounce, H then V, of a ray along d that met the trunk
//   above a ground of that normal).
#pragma once

#include <cmath>
#include <cstdint>

#include "core/device/constants.h"
#include "core/device/host_device.h"
#include "core/device/ray_offset.h"
#include "core/device/vec3.h"
#include "core/microwave_kinds.h"
#include "core/shading/pcg32.h"
#include "core/shading/repetition.h"
#include "core/transport/microwave_crowns.h"
#include "models/microwave_wavefront.h"

namespace orvik {

// Boundaries a ray may pass without an interaction (transparent triangles,
// crown walls) before it is given up.
inline constexpr uint32_t kMicrowaveMaxCrossings = 256;
inline constexpr float kMicrowaveRayEnd = 1e30f;

struct MicrowaveSceneHit {
    bool hit = false;
    float t = kMicrowaveRayEnd;
    Vec3f normal{0.0f, 0.0f, 1.0f};  // unit, world (either side)
    int32_t material = -1;
    bool back_face = false;  // the ray meets the face's back: it runs along the face's normal
    bool inward = false;     // the face is of a crown whose normals point into it
};

// What every ray of a launch shares.
struct MicrowaveWalkSettings {
    bool active_mode = false;
    int32_t max_depth = 1;
    float air_temperature = 0.0f;  // K
    float atmosphere_tau = 0.0f;   // zenith optical depth
    int32_t num_repetitions = 0;   // 0: the scene does not repeat
    float scene_x_size = 0.0f;
    float scene_y_size = 0.0f;
    SceneHeights heights;  // where the scene's geometry lies
};

// A class's scattering tables (the layouts of models/microwave_wavefront.h);
// incident_bins 0: none.
struct MicrowaveLut {
    const float* mueller = nullptr;
    const float* cosine_cdf = nullptr;
    const float* azimuth_cdf = nullptr;
    int32_t incident_bins = 0;
    int32_t scattered_bins = 0;
    int32_t azimuth_bins = 0;
};

struct MicrowaveCrown {
    float extinction = 0.0f;   // 1/m
    float albedo = 0.0f;       // single scattering
    float temperature = 0.0f;  // K
    MicrowaveLut lut;
};

struct MicrowaveResponse {
    float values[4] = {0.0f, 0.0f, 0.0f, 0.0f};
};

struct MicrowavePair {
    float h = 0.0f;
    float v = 0.0f;
};

inline constexpr uint32_t kMicrowaveRayWalking = 0;
inline constexpr uint32_t kMicrowaveRayDone = 1;
inline constexpr uint32_t kMicrowaveRayInvalid = 2;

// What a ray carries through its walk. Passive channels: TbH, TbV, T3, T4
// (K); active: HH, HV, VH, VV.
struct MicrowaveRayState {
    Vec3f position;
    float sensor_cosine = 0.0f;  // |vertical cosine| of the sensor ray
    Vec3f direction;
    float weight[4] = {1.0f, 1.0f, 1.0f, 1.0f};  // what reaches the sensor of a unit here
    float accumulated[4] = {0.0f, 0.0f, 0.0f, 0.0f};
    int32_t depth = 0;        // interactions made
    int32_t vegetation = -1;  // crown class the ray is inside, -1 outside (microwave_crown_step)
    uint32_t status = kMicrowaveRayWalking;
    uint32_t crossings = 0;  // boundaries passed without interaction
};

ORVIK_HD inline bool microwave_repeats(const MicrowaveWalkSettings& settings) {
    return settings.num_repetitions > 0 && settings.scene_x_size > 0.0f && settings.scene_y_size > 0.0f;
}

// Returns the most tile walls the next stretch of a ray that has made
// `depth` interactions wraps through: the view ray, before its first, crosses
// the periodic scene whatever the count (light_wrap_limit); later ones are
// bounded by the scene's count.
ORVIK_HD inline int32_t microwave_wrap_limit(const MicrowaveWalkSettings& settings, int32_t depth) {
    return depth == 0 ? light_wrap_limit(settings.num_repetitions, settings.heights) : settings.num_repetitions;
}

// The closest hit, following a miss through at most `wrap_limit` of the
// repetitive tile's walls (origin ends in the tile where the hit was found).
template <class Tracer>
ORVIK_HD MicrowaveSceneHit closest_hit_through_tiles(const Tracer& tracer, const MicrowaveWalkSettings& settings,
                                                     Vec3f& origin, Vec3f direction, int32_t wrap_limit) {
    MicrowaveSceneHit h = tracer.closest_scene_hit(origin, direction);
    if (h.hit || !microwave_repeats(settings)) return h;
    for (int32_t wrap = 0;; ++wrap) {
        const WallDistance wall = next_wrap_wall(origin, direction, settings.scene_x_size, settings.scene_y_size,
                                                 settings.heights, wrap, wrap_limit);
        if (wall.axis == -1) return h;
        origin = wrap_into_tile(origin + direction * wall.distance, direction, wall.axis, settings.scene_x_size,
                                settings.scene_y_size);
        h = tracer.closest_scene_hit(origin, direction);
        if (h.hit) return h;
    }
    return h;
}

// Returns the origin of a ray leaving a face at `point` along d: off the
// face, and over a repeated scene moved back into the tile where the face
// lies on a tile wall (past the wall no wall lies ahead, and the ray would
// leave the scene without its wrap).
ORVIK_HD inline Vec3f microwave_step_off(const MicrowaveWalkSettings& settings, const float point[3],
                                         const float normal[3], Vec3f d) {
    const Vec3f p = offset_ray_origin(point, normal, d);
    return microwave_repeats(settings) ? keep_in_tile(p, d, settings.scene_x_size, settings.scene_y_size) : p;
}

// The state of a ray from its origin and direction (any length): invalid
// when either is not finite or the direction is zero. Over a repeated scene
// the origin moves into the tile where the ray comes down through the
// scene's top, as a camera ray's does: the walls of the empty air above cost
// it nothing.
ORVIK_HD inline MicrowaveRayState microwave_ray_start(const MicrowaveWalkSettings& settings, Vec3f o, Vec3f d) {
    MicrowaveRayState s;
    const float len = std::sqrt(dot(d, d));
    const bool finite = is_finite(o) && is_finite(d);
    s.status = (finite && len > 0.0f) ? kMicrowaveRayWalking : kMicrowaveRayInvalid;
    d = s.status == kMicrowaveRayWalking ? d / len : Vec3f{0.0f, 0.0f, -1.0f};
    if (microwave_repeats(settings) && s.status == kMicrowaveRayWalking) {
        o = enter_repetitive_tile(o, d, settings.num_repetitions, settings.scene_x_size, settings.scene_y_size,
                                  settings.heights.top);
        o = keep_in_tile(o, d, settings.scene_x_size, settings.scene_y_size);
    }
    s.position = o;
    s.sensor_cosine = fabsf(d.z);
    s.direction = d;
    return s;
}

// Returns the trunk's passive row from its specular Mueller matrices (rows
// over the incidence cosines k / (rows - 1), linear between them; one row
// serves every cosine) in place of the smooth wood's Fresnel one: the
// reflectivities are the H-H and V-V elements, Kirchhoff gives the emission
// at the trunk's temperature.
ORVIK_HD inline MicrowaveResponse trunk_specular_response(const float* specular, int32_t rows, float temperature_k,
                                                          float mu) {
    float r[2];
    for (int k = 0; k < 2; ++k) {
        const int32_t element = 5 * k;
        float value = specular[element];
        if (rows > 1) {
            const surface::MicrowaveCosineNode node = surface::microwave_cosine_node(rows, mu);
            const float* lower = specular + static_cast<int64_t>(node.lower) * 16 + element;
            value = lower[0] + node.fraction * (lower[16] - lower[0]);
        }
        r[k] = fminf(fmaxf(value, 0.0f), 1.0f);
    }
    return MicrowaveResponse{{(1.0f - r[0]) * temperature_k, (1.0f - r[1]) * temperature_k, r[0], r[1]}};
}

// The two-way double bounce off trunk class `trunk` hit by a ray along d at
// p: the ground straight below must be soil. Zero otherwise.
template <class Tracer, class Classes>
ORVIK_HD MicrowavePair trunk_ground_bounce(const Tracer& tracer, const Classes& classes,
                                           const MicrowaveWalkSettings& settings, int32_t trunk, Vec3f p, Vec3f d,
                                           Vec3f trunk_normal) {
    const Vec3f down{0.0f, 0.0f, -1.0f};
    const float point[3] = {p.x, p.y, p.z};
    const float normal[3] = {trunk_normal.x, trunk_normal.y, trunk_normal.z};
    Vec3f from = offset_ray_origin(point, normal, -d);
    const MicrowaveSceneHit ground = closest_hit_through_tiles(tracer, settings, from, down, settings.num_repetitions);
    if (!ground.hit) return MicrowavePair{};
    const int32_t cls = classes.class_of(ground.material);
    if (cls < 0 || classes.class_kind(cls) != kMicrowaveSoil) return MicrowavePair{};
    return classes.trunk_ground(trunk, cls, d, ground.normal);
}

// Walks a started ray to its end: crowns attenuate, emit and (passive, with
// tables and interactions left) scatter; soil and trunks emit and reflect
// specularly (passive) or backscatter (active: soil directly, trunks by the
// double bounce off the ground below when an interaction is left).
template <class Tracer, class Classes>
ORVIK_HD void microwave_walk(const Tracer& tracer, const Classes& classes, const MicrowaveWalkSettings& settings,
                             MicrowaveRayState& s, Pcg32& rng) {
    if (s.status != kMicrowaveRayWalking) return;
    const bool active_mode = settings.active_mode;
    Vec3f p = s.position;
    Vec3f d = s.direction;
    while (s.status == kMicrowaveRayWalking) {
        const MicrowaveSceneHit h =
            closest_hit_through_tiles(tracer, settings, p, d, microwave_wrap_limit(settings, s.depth));
        const int32_t cls = h.hit ? classes.class_of(h.material) : -1;
        const int32_t kind = cls < 0 ? 0 : classes.class_kind(cls);
        const MicrowaveCrownStep crowns =
            microwave_crown_step(s.vegetation, kind == kMicrowaveVegetation ? cls : -1, h.back_face, h.inward);
        s.vegetation = crowns.stretch;
        // Inside a crown: the segment to the next hit attenuates and emits.
        if (s.vegetation >= 0) {
            const MicrowaveCrown veg = classes.crown(s.vegetation);
            const float t = surface::slab_transmittance(veg.extinction, h.hit ? h.t : 0.0f);
            const MicrowaveLut& lut = veg.lut;
            if (active_mode) {
                if (lut.incident_bins > 0) {
                    const int32_t cell =
                        surface::backscatter_mueller_cell(lut.incident_bins, lut.scattered_bins, lut.azimuth_bins, d.z);
                    const float* m = lut.mueller + static_cast<int64_t>(cell) * 16;
                    const float phase[4] = {m[0], m[1], m[4], m[5]};
                    for (int c = 0; c < 4; ++c) {
                        s.accumulated[c] += s.weight[0] * surface::vegetation_backscatter(phase[c], d.z, t);
                    }
                }
                for (float& w : s.weight) w *= t * t;
            } else {
                const float emitted = surface::vegetation_segment_emission(veg.temperature, veg.albedo, t);
                s.accumulated[0] += s.weight[0] * emitted;
                s.accumulated[1] += s.weight[1] * emitted;
                const bool may_scatter = s.depth + 1 < settings.max_depth && lut.incident_bins > 0;
                if (may_scatter && h.hit && rng.next_float() >= t) {
                    // Scattered inside the segment: a new direction from the
                    // class's tables, weighted by the albedo.
                    const float u1 = rng.next_float();
                    const float u2 = rng.next_float();
                    const float u3 = rng.next_float();
                    const float u4 = rng.next_float();
                    const surface::MuellerSample ms =
                        surface::sample_mueller_direction(lut.cosine_cdf, lut.azimuth_cdf, lut.incident_bins,
                                                          lut.scattered_bins, lut.azimuth_bins, d.z, u1, u2, u3, u4);
                    if (ms.cell >= 0) {
                        const float along = rng.next_float() * h.t;
                        p = p + d * along;
                        const float phi = atan2f(d.y, d.x) + ms.azimuth;
                        const float sin_s = sqrtf(fmaxf(0.0f, 1.0f - ms.cos_scattered * ms.cos_scattered));
                        d = Vec3f{sin_s * cosf(phi), sin_s * sinf(phi), ms.cos_scattered};
                        s.weight[0] *= veg.albedo;
                        s.weight[1] *= veg.albedo;
                        s.depth += 1;
                        continue;
                    }
                }
                if (!may_scatter) {
                    // No interactions left: the scattered part closes at the
                    // crown's temperature.
                    for (int c = 0; c < 2; ++c) {
                        s.accumulated[c] += s.weight[c] * veg.albedo * (1.0f - t) * veg.temperature;
                        s.weight[c] *= t;
                    }
                }
            }
        }
        if (!h.hit) {
            if (!active_mode && d.z > 0.0f) {
                const float sky = surface::sky_brightness_k(settings.air_temperature, settings.atmosphere_tau, d.z);
                s.accumulated[0] += s.weight[0] * sky;
                s.accumulated[1] += s.weight[1] * sky;
            }
            s.status = kMicrowaveRayDone;
            break;
        }
        const Vec3f hit_point = p + d * h.t;
        const float point[3] = {hit_point.x, hit_point.y, hit_point.z};
        const float normal[3] = {h.normal.x, h.normal.y, h.normal.z};
        const float mu = fabsf(dot(d, h.normal));
        if (kind != kMicrowaveSoil && kind != kMicrowaveTrunk) {
            // A transparent triangle or a crown wall: passed, entering or
            // leaving the crown.
            s.vegetation = crowns.after;
            p = microwave_step_off(settings, point, normal, d);
            s.crossings += 1;
            if (s.crossings >= kMicrowaveMaxCrossings) s.status = kMicrowaveRayDone;
            continue;
        }
        const bool soil = kind == kMicrowaveSoil;
        if (active_mode) {
            if (soil) {
                const MicrowaveResponse sigma = classes.active_soil(cls, mu);
                for (int c = 0; c < 4; ++c) s.accumulated[c] += s.weight[0] * sigma.values[c];
            } else if (s.depth + 1 < settings.max_depth) {
                const MicrowavePair bounce =
                    trunk_ground_bounce(tracer, classes, settings, cls, hit_point, d, h.normal);
                s.accumulated[0] += s.weight[0] * bounce.h;
                s.accumulated[3] += s.weight[0] * bounce.v;
            }
            s.status = kMicrowaveRayDone;
            break;
        }
        const MicrowaveResponse row = classes.passive_response(cls, mu);
        for (int c = 0; c < 2; ++c) {
            s.accumulated[c] += s.weight[c] * row.values[c];
            s.weight[c] *= row.values[c + 2];
        }
        s.depth += 1;
        const Vec3f mirrored = d - h.normal * (2.0f * dot(d, h.normal));
        if (s.depth < settings.max_depth) {
            p = microwave_step_off(settings, point, normal, mirrored);
            d = mirrored;
            continue;
        }
        // No interactions left: the reflected sky, as if nothing blocked it.
        const float sky = surface::sky_brightness_k(settings.air_temperature, settings.atmosphere_tau, mirrored.z);
        s.accumulated[0] += s.weight[0] * sky;
        s.accumulated[1] += s.weight[1] * sky;
        s.status = kMicrowaveRayDone;
    }
    s.position = p;
    s.direction = d;
}

// The ray's four values at the sensor: passive brightness temperatures
// through the atmosphere (emitting in TbH and TbV), active backscatter
// attenuated both ways; zeros for an invalid ray.
ORVIK_HD inline MicrowaveResponse microwave_finish(const MicrowaveWalkSettings& settings, const MicrowaveRayState& s) {
    MicrowaveResponse out;
    if (s.status == kMicrowaveRayInvalid) return out;
    const float mu = s.sensor_cosine;
    for (int c = 0; c < 4; ++c) {
        if (settings.active_mode) {
            out.values[c] = surface::compose_active_channel(s.accumulated[c], settings.atmosphere_tau, mu);
        } else if (c < 2) {
            out.values[c] = surface::compose_passive_channel(s.accumulated[c], settings.air_temperature,
                                                             settings.atmosphere_tau, mu);
        } else {
            out.values[c] = s.accumulated[c] * surface::atmosphere_transmittance(settings.atmosphere_tau, mu);
        }
    }
    return out;
}

// The caller's response tables (the layouts of the Vulkan program's
// shaders/shared/microwave_records.h): classes 0 .. S - 1 soil, S .. S + V -
// 1 vegetation, then T trunks; tables over the incidence cosine at R nodes.
struct MicrowaveTableClasses {
    int32_t soil_count = 0;           // S
    int32_t vegetation_count = 0;     // V
    int32_t trunk_count = 0;          // T
    int32_t response_table_size = 2;  // R
    const int32_t* material_map = nullptr;
    int32_t material_map_size = 0;
    const float* passive_soil_table = nullptr;     // [S][R][4]
    const float* active_soil_table = nullptr;      // [S][R][4]
    const float* dihedral_ground_table = nullptr;  // [S][R][2]
    const float* trunk_response_table = nullptr;   // [T][R][4]
    const float* trunk_dihedral_scattering = nullptr;  // [T][257][256][2]
    const float* vegetation_records = nullptr;     // [V][8]
    const float* trunk_records = nullptr;          // [T][8]
    const uint32_t* lut_records = nullptr;         // [V + T][8]: offsets, bins, trunks' specular offset and rows
    const float* mueller_lut = nullptr;
    const float* cosine_cdf = nullptr;
    const float* azimuth_cdf = nullptr;

    ORVIK_HD int32_t class_of(int32_t material) const {
        return material >= 0 && material < material_map_size ? material_map[material] : -1;
    }
    ORVIK_HD int32_t class_kind(int32_t cls) const {
        if (cls < 0) return 0;
        if (cls < soil_count) return kMicrowaveSoil;
        return cls < soil_count + vegetation_count ? kMicrowaveVegetation : kMicrowaveTrunk;
    }
    ORVIK_HD MicrowaveCrown crown(int32_t cls) const {
        const int32_t v = cls - soil_count;
        const float* record = vegetation_records + static_cast<int64_t>(v) * 8;
        const uint32_t* lut = lut_records + static_cast<int64_t>(v) * 8;
        MicrowaveCrown c;
        c.extinction = record[0];
        c.albedo = record[1];
        c.temperature = record[2];
        c.lut = MicrowaveLut{mueller_lut + lut[0],         cosine_cdf + lut[1],          azimuth_cdf + lut[2],
                             static_cast<int32_t>(lut[3]), static_cast<int32_t>(lut[4]), static_cast<int32_t>(lut[5])};
        return c;
    }
    ORVIK_HD MicrowaveResponse rows(const float* table, int32_t row, float mu) const {
        MicrowaveResponse r;
        for (int c = 0; c < 4; ++c) {
            r.values[c] = surface::interpolate_cosine_table(table, row, response_table_size, 4, c, mu);
        }
        return r;
    }
    ORVIK_HD MicrowaveResponse passive_response(int32_t cls, float mu) const {
        if (cls < soil_count) return rows(passive_soil_table, cls, mu);
        const int32_t t = cls - soil_count - vegetation_count;
        const uint32_t* lut = lut_records + static_cast<int64_t>(vegetation_count + t) * 8;
        if (lut[7] > 0) {
            return trunk_specular_response(mueller_lut + lut[6], static_cast<int32_t>(lut[7]),
                                           trunk_records[static_cast<int64_t>(t) * 8 + 3], mu);
        }
        return rows(trunk_response_table, t, mu);
    }
    ORVIK_HD MicrowaveResponse active_soil(int32_t cls, float mu) const { return rows(active_soil_table, cls, mu); }
    ORVIK_HD MicrowavePair trunk_ground(int32_t trunk, int32_t soil, Vec3f d, Vec3f ground_normal) const {
        const int32_t row = trunk - soil_count - vegetation_count;
        const float mu = fabsf(dot(d, ground_normal));
        const float* axis = trunk_records + static_cast<int64_t>(row) * 8 + 4;
        const float azimuth = atan2f(d.y, d.x) - surface::trunk_axis_azimuth(axis[0], axis[1], axis[2]);
        const int64_t cell = surface::trunk_dihedral_index(mu, azimuth) + static_cast<int64_t>(row) *
                                                                              surface::kTrunkDihedralCosines *
                                                                              surface::kTrunkDihedralAzimuths * 2;
        const int32_t r = response_table_size;
        return MicrowavePair{trunk_dihedral_scattering[cell] *
                                 surface::interpolate_cosine_table(dihedral_ground_table, soil, r, 2, 0, mu),
                             trunk_dihedral_scattering[cell + 1] *
                                 surface::interpolate_cosine_table(dihedral_ground_table, soil, r, 2, 1, mu)};
    }
};

}  // namespace orvik
