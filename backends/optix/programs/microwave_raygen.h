// The per-pixel bodies of the microwave launches: camera rays of the
// scene's sensor, each walked by core/transport/microwave_walk.h over the
// OptiX traces and the launch's device materials, whose responses come from
// models/microwave_soil.h and models/microwave_trunk.h.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>

#include "backends/optix/programs/microwave_launch.h"
#include "backends/optix/programs/program_api.h"
#include "core/device/constants.h"
#include "core/device/vec3.h"
#include "core/shading/camera.h"
#include "core/transport/microwave_walk.h"
#include "models/microwave_soil.h"
#include "models/microwave_trunk.h"
#include "models/microwave_wavefront.h"

namespace orvik::optix::programs {

// The walk's tracer: each trace leaves its hit record in the pixel's slot.
struct OptixMicrowaveTracer {
    OptixTraversableHandle handle = 0;
    MicrowaveHit* slot = nullptr;
    const std::uint8_t* crown_inward = nullptr;  // per instance

    ORVIK_HD MicrowaveSceneHit closest_scene_hit(Vec3f o, Vec3f d) const {
        unsigned int p0 = 0;
        unsigned int p1 = 0;
        pointer_to_payload(slot, p0, p1);
        optixTrace(handle, float3{o.x, o.y, o.z}, float3{d.x, d.y, d.z}, kRayStart, kMicrowaveRayEnd, 0.0f, 255,
                   OPTIX_RAY_FLAG_NONE, 0, 1, 0, p0, p1);
        MicrowaveSceneHit h;
        h.hit = slot->hit != 0;
        if (!h.hit) return h;
        h.t = slot->t;
        h.normal = Vec3f{slot->normal[0], slot->normal[1], slot->normal[2]};
        h.material = slot->material_id;
        h.back_face = slot->back_face != 0;
        h.inward = crown_inward != nullptr && slot->instance >= 0 && crown_inward[slot->instance] != 0;
        return h;
    }
};

// The 12-value soil vector of a soil record.
ORVIK_HD inline void microwave_soil_vector(const MicrowaveDeviceMaterial& m, float soil[12]) {
    for (int k = 0; k < 9; ++k) soil[k] = m.words[k];
    soil[9] = static_cast<float>(m.soil_model);
    soil[10] = m.soil_rms_height;
    soil[11] = m.soil_correlation;
}

ORVIK_HD inline MicrowaveTables microwave_tables(const MicrowaveDeviceMaterial& m) {
    MicrowaveTables tables;
    std::memcpy(&tables, reinterpret_cast<const unsigned char*>(&m) + kMicrowaveTablesOffset, sizeof tables);
    return tables;
}

// The walk's view of the launch's device materials: classes are material
// indices; responses are evaluated from each record's parameters.
struct OptixMicrowaveClasses {
    const MicrowaveDeviceMaterial* materials = nullptr;
    std::int32_t material_count = 0;
    const std::int32_t* material_map = nullptr;
    float frequency = 0.0f;

    ORVIK_HD std::int32_t class_of(std::int32_t material) const {
        if (material_map == nullptr || materials == nullptr || material < 0) return -1;
        const std::int32_t index = material_map[material];
        // The map may be one of an earlier call with more materials.
        return index >= 0 && index < material_count ? index : -1;
    }
    ORVIK_HD std::int32_t class_kind(std::int32_t cls) const { return materials[cls].kind; }
    ORVIK_HD MicrowaveCrown crown(std::int32_t cls) const {
        const MicrowaveDeviceMaterial& m = materials[cls];
        MicrowaveCrown c;
        c.extinction = m.words[0];
        c.albedo = m.words[1];
        c.temperature = m.words[2];
        const MicrowaveTables t = microwave_tables(m);
        if (t.mueller != 0 && t.cdf_cts != 0 && t.cdf_dphi != 0 && t.n_cti > 0 && t.n_cts > 0 && t.n_dphi > 0) {
            c.lut = MicrowaveLut{reinterpret_cast<const float*>(t.mueller),
                                 reinterpret_cast<const float*>(t.cdf_cts),
                                 reinterpret_cast<const float*>(t.cdf_dphi),
                                 t.n_cti,
                                 t.n_cts,
                                 t.n_dphi};
        }
        return c;
    }
    ORVIK_HD MicrowaveResponse passive_response(std::int32_t cls, float mu) const {
        const MicrowaveDeviceMaterial& m = materials[cls];
        surface::MicrowaveEmission e;
        if (m.kind == kMicrowaveSoil) {
            float soil[12];
            microwave_soil_vector(m, soil);
            e = surface::soil_emission(soil, frequency, mu);
        } else {
            const MicrowaveTables t = microwave_tables(m);
            if (t.specular != 0 && t.n_cos > 0) {
                return trunk_specular_response(reinterpret_cast<const float*>(t.specular), t.n_cos, m.words[3], mu);
            }
            e = surface::trunk_emission(m.words, frequency, mu);
        }
        return MicrowaveResponse{{e.brightness_h_k, e.brightness_v_k, e.reflectivity_h, e.reflectivity_v}};
    }
    ORVIK_HD MicrowaveResponse active_soil(std::int32_t cls, float mu) const {
        float soil[12];
        microwave_soil_vector(materials[cls], soil);
        const surface::SoilBackscatter b = surface::soil_backscatter(soil, frequency, mu);
        return MicrowaveResponse{{b.hh, b.hv, b.vh, b.vv}};
    }
    // The wave along d scatters off the trunk toward the ground, which
    // returns it along -d: the direction to the ground is -d mirrored in it.
    ORVIK_HD MicrowavePair trunk_ground(std::int32_t trunk, std::int32_t soil_class, Vec3f d,
                                        Vec3f ground_normal) const {
        float soil[12];
        microwave_soil_vector(materials[soil_class], soil);
        const Vec3f g = ground_normal * (2.0f * dot(d, ground_normal)) - d;
        const float to_trunk[3] = {d.x, d.y, d.z};
        const float to_ground[3] = {g.x, g.y, g.z};
        const float normal[3] = {ground_normal.x, ground_normal.y, ground_normal.z};
        const surface::TrunkGroundDoubleBounce b =
            surface::trunk_ground_double_bounce(soil, materials[trunk].words, frequency, to_trunk, to_ground, normal);
        // A path along the trunk's axis has no cylinder frame: no return.
        return MicrowavePair{std::isfinite(b.h) ? b.h : 0.0f, std::isfinite(b.v) ? b.v : 0.0f};
    }
};

ORVIK_HD inline MicrowaveWalkSettings microwave_settings(const MicrowaveLaunchParams& block, bool active) {
    MicrowaveWalkSettings settings;
    settings.active_mode = active;
    settings.max_depth = block.max_depth;
    settings.air_temperature = block.air_temperature;
    settings.atmosphere_tau = block.atm_tau;
    settings.num_repetitions = block.num_repetitions;
    settings.scene_x_size = block.tile_x;
    settings.scene_y_size = block.tile_y;
    settings.heights = SceneHeights{block.bottom_height, block.top_height};
    return settings;
}

// One pass of a pixel's spp jittered camera rays from its random state, each
// walked and taken through the atmosphere; the last pass averages the sums
// the passes carried into the film's channels. Passive: 1 channel (TbH + TbV) / 2, 2 channels TbH, TbV, 4
// channels the Stokes I = TbH + TbV, Q = TbV - TbH, U, V. Active: 4
// channels HH, HV, VH, VV, 1 channel their sum.
template <bool Active>
ORVIK_PROGRAM_HELPER void microwave_pixel(const MicrowaveLaunchParams& block) {
    const uint3 index = optixGetLaunchIndex();
    const auto x = static_cast<std::int32_t>(index.x);
    const auto y = block.first_row + static_cast<std::int32_t>(index.y);
    if (x >= block.width || y >= block.height || block.film == 0 || block.rngs == 0 || block.hits == 0) return;
    const std::int64_t pixel = static_cast<std::int64_t>(y) * block.width + x;
    if (pixel >= block.pixels) return;
    Pcg32* state = reinterpret_cast<Pcg32*>(block.rngs) + pixel;
    Pcg32 rng = *state;
    const OptixMicrowaveTracer tracer{static_cast<OptixTraversableHandle>(block.ias_handle),
                                      reinterpret_cast<MicrowaveHit*>(block.hits) + pixel,
                                      reinterpret_cast<const std::uint8_t*>(block.crown_inward)};
    const OptixMicrowaveClasses classes{reinterpret_cast<const MicrowaveDeviceMaterial*>(block.materials),
                                        block.material_count, reinterpret_cast<const std::int32_t*>(block.material_map),
                                        block.frequency};
    const MicrowaveWalkSettings settings = microwave_settings(block, Active);
    float sum[4] = {0.0f, 0.0f, 0.0f, 0.0f};
    float* carried = block.sums != 0 ? reinterpret_cast<float*>(block.sums) + 4 * pixel : nullptr;
    if (carried != nullptr && block.first_sample > 0) {
        for (int c = 0; c < 4; ++c) sum[c] = carried[c];
    }
    const std::int32_t end = block.first_sample + block.pass_samples;
    for (std::int32_t s = block.first_sample; s < end; ++s) {
        const float jx = rng.next_float();
        const float jy = rng.next_float();
        const CameraRay ray = generate_camera_ray(block.sensor, x, y, jx, jy);
        if (!ray.valid) continue;
        MicrowaveRayState walk = microwave_ray_start(settings, ray.origin, ray.direction);
        microwave_walk(tracer, classes, settings, walk, rng);
        const MicrowaveResponse values = microwave_finish(settings, walk);
        for (int c = 0; c < 4; ++c) sum[c] += values.values[c];
    }
    *state = rng;
    if (carried != nullptr && end < block.spp) {
        for (int c = 0; c < 4; ++c) carried[c] = sum[c];
        return;
    }
    const float scale = 1.0f / static_cast<float>(block.spp > 0 ? block.spp : 1);
    float* film = reinterpret_cast<float*>(block.film) + pixel * block.n_channels;
    if constexpr (Active) {
        if (block.n_channels == 4) {
            for (int c = 0; c < 4; ++c) film[c] = sum[c] * scale;
        } else {
            film[0] = (sum[0] + sum[1] + sum[2] + sum[3]) * scale;
        }
    } else {
        const float h = sum[0] * scale;
        const float v = sum[1] * scale;
        if (block.n_channels == 1) {
            film[0] = 0.5f * (h + v);
        } else if (block.n_channels == 2) {
            film[0] = h;
            film[1] = v;
        } else {
            film[0] = h + v;
            film[1] = v - h;
            film[2] = sum[2] * scale;
            film[3] = sum[3] * scale;
        }
    }
}

}  // namespace orvik::optix::programs
