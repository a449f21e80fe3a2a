// The per-pixel bodies of the microwave launches: camera rays of the
// scene's sensor walked through crowns to soil, trunks or the sky with the
// physics of models/microwave_wavefront.h and models/microwave_soil.h.
#pragma once

#include <cstdint>

#include "backends/optix/programs/microwave_launch.h"
#include "backends/optix/programs/program_api.h"
#include "core/device/constants.h"
#include "core/device/vec3.h"
#include "core/shading/camera.h"
#include "models/microwave_soil.h"
#include "models/microwave_wavefront.h"

namespace orvik::optix::programs {

// Boundary crossings after which a walk stops (a ray caught between faces).
inline constexpr std::int32_t kMicrowaveMaxCrossings = 64;

// The programs this trace invokes write their result through the payload pointer into the pixel's
// slot, and the caller gets a copy. Each trace of the pixel overwrites the slot, so a walk must
// use the returned copy. Nothing here clears the slot first, so `hit` has to be written on a miss
// as well.
ORVIK_PROGRAM_HELPER MicrowaveHit microwave_trace(const MicrowaveLaunchParams& block, MicrowaveHit* slot, Vec3f o,
                                                  Vec3f d) {
    unsigned int p0 = 0;
    unsigned int p1 = 0;
    pointer_to_payload(slot, p0, p1);
    optixTrace(static_cast<OptixTraversableHandle>(block.ias_handle), float3{o.x, o.y, o.z}, float3{d.x, d.y, d.z},
               kRayStart, 1e30f, 0.0f, 255, OPTIX_RAY_FLAG_NONE, 0, 1, 0, p0, p1);
    return *slot;
}

// The material record a hit's optical material maps to, or null.
ORVIK_PROGRAM_HELPER const MicrowaveDeviceMaterial* microwave_material(const MicrowaveLaunchParams& block,
                                                                       const MicrowaveHit& hit) {
    // Null means the hit has no microwave material, and both walks pass through such a surface.
    // The map's length is not known here, so it needs an entry for every material id a hit can
    // carry.
    if (block.material_map == 0 || block.materials == 0 || hit.material_id < 0) return nullptr;
    const std::int32_t index = reinterpret_cast<const std::int32_t*>(block.material_map)[hit.material_id];
    // The map may be one of an earlier call with more materials.
    if (index < 0 || index >= block.material_count) return nullptr;
    return reinterpret_cast<const MicrowaveDeviceMaterial*>(block.materials) + index;
}

// The 12-value soil vector of a soil record.
ORVIK_PROGRAM_HELPER void microwave_soil_vector(const MicrowaveDeviceMaterial& m, float soil[12]) {
    for (int k = 0; k < 9; ++k) soil[k] = m.words[k];
    soil[9] = static_cast<float>(m.soil_model);
    soil[10] = m.soil_rms_height;
    soil[11] = m.soil_correlation;
}

// Only meaningful for vegetation and trunk records: in a soil record, offset 40 is already
// `words[8]`, a soil parameter. Copying the bytes avoids reading the float and integer fields
// through a pointer of another type.
ORVIK_PROGRAM_HELPER MicrowaveTables microwave_tables(const MicrowaveDeviceMaterial& m) {
    MicrowaveTables tables;
    std::memcpy(&tables, reinterpret_cast<const unsigned char*>(&m) + kMicrowaveTablesOffset, sizeof tables);
    return tables;
}

// Starts at zero, so a walk that meets nothing adds nothing to the channels it leaves alone.
struct MicrowaveSample {
    float values[4] = {0.0f, 0.0f, 0.0f, 0.0f};  // passive H, V; active HH, HV, VH, VV
};

// Passive brightness (K) of the scene along one ray, H and V.
ORVIK_PROGRAM_HELPER MicrowaveSample passive_walk(const MicrowaveLaunchParams& block, MicrowaveHit* slot, Vec3f p,
                                                  Vec3f d) {
    MicrowaveSample out;
    // The share of brightness, per polarisation, that still reaches the sensor from the current
    // point. Crowns and soil reflections shrink it, and whatever is met later is scaled by it.
    float w[2] = {1.0f, 1.0f};
    const MicrowaveDeviceMaterial* crown = nullptr;
    std::int32_t depth = 0;
    for (std::int32_t crossings = 0; crossings < kMicrowaveMaxCrossings; ++crossings) {
        const MicrowaveHit h = microwave_trace(block, slot, p, d);
        // The crown lies between the ray's last position and this hit, so its segment is accounted
        // for before the hit itself. On a miss the segment has length 0.
        if (crown != nullptr) {
            // tau-omega segment: emission plus the scattered part closed at
            // the crown temperature.
            const float t = surface::slab_transmittance(crown->words[0], h.hit != 0 ? h.t : 0.0f);
            // The second term is albedo times (1 - t) times crown temperature: with albedo 0.1, t
            // = 0.6 and 290 K it adds 0.1 * 0.4 * 290 = 11.6 K.
            const float emitted = surface::vegetation_segment_emission(crown->words[2], crown->words[1], t) +
                                  crown->words[1] * (1.0f - t) * crown->words[2];
            for (int c = 0; c < 2; ++c) {
                // The emission takes the weight from before this segment; attenuating first would
                // count the crown's own loss twice.
                out.values[c] += w[c] * emitted;
                w[c] *= t;
            }
        }
        if (h.hit == 0) {
            if (d.z > 0.0f) {
                const float sky = surface::sky_brightness_k(block.air_temperature, block.atm_tau, d.z);
                for (int c = 0; c < 2; ++c) out.values[c] += w[c] * sky;
            }
            return out;
        }
        const Vec3f n{h.normal[0], h.normal[1], h.normal[2]};
        const Vec3f x = p + d * h.t;
        const MicrowaveDeviceMaterial* m = microwave_material(block, h);
        if (m == nullptr || m->kind == kMicrowaveVegetation) {
            // Vegetation faces work as a toggle: the first one met enters a crown and the next one
            // leaves it, which presumes that the ray starts outside. An unmapped surface leaves
            // the state alone, so inside a crown it merely splits the segment in two.
            if (m != nullptr) crown = crown == nullptr ? m : nullptr;
            // Stepping on along the ray keeps the next trace from meeting the same face again,
            // which would flip the crown state a second time.
            p = x + d * kRayStepOff;
            continue;
        }
        if (m->kind == kMicrowaveTrunk) {
            // Opaque at its temperature (word 4).
            for (int c = 0; c < 2; ++c) out.values[c] += w[c] * m->words[3];
            return out;
        }
        float soil[12];
        microwave_soil_vector(*m, soil);
        const float mu = fabsf(dot(d, n));
        const surface::MicrowaveEmission e = surface::soil_emission(soil, block.frequency, mu);
        out.values[0] += w[0] * e.brightness_h_k;
        out.values[1] += w[1] * e.brightness_v_k;
        // From here on the weight covers only what the soil reflects, so this follows the soil's
        // own emission. With a horizontal reflectivity of 0.4, later contributions to H count 0.4
        // times as much.
        w[0] *= e.reflectivity_h;
        w[1] *= e.reflectivity_v;
        // For d = (0.6, 0, -0.8) and n = (0, 0, 1) the dot product is -0.8, which gives (0.6, 0,
        // 0.8).
        const Vec3f mirrored = d - n * (2.0f * dot(d, n));
        // The last permitted bounce traces no further ray but takes the sky along the mirrored
        // direction. With `max_depth` 1 the walk therefore ends at the first soil hit.
        if (++depth >= block.max_depth) {
            const float sky = surface::sky_brightness_k(block.air_temperature, block.atm_tau, mirrored.z);
            for (int c = 0; c < 2; ++c) out.values[c] += w[c] * sky;
            return out;
        }
        // The normal faces the incoming ray, so this offset puts the origin on the side the
        // mirrored ray leaves from.
        p = x + n * kRayStepOff;
        d = mirrored;
    }
    // Reached when the crossings run out: the brightness gathered so far is kept and no sky term
    // is added.
    return out;
}

// Monostatic backscatter (linear) of the scene along one ray, HH HV VH VV.
ORVIK_PROGRAM_HELPER MicrowaveSample active_walk(const MicrowaveLaunchParams& block, MicrowaveHit* slot, Vec3f p,
                                                 Vec3f d) {
    MicrowaveSample out;
    // Two-way power left for returns from beyond the current point; one value serves all four
    // channels.
    float w = 1.0f;
    const MicrowaveDeviceMaterial* crown = nullptr;
    for (std::int32_t crossings = 0; crossings < kMicrowaveMaxCrossings; ++crossings) {
        const MicrowaveHit h = microwave_trace(block, slot, p, d);
        if (crown != nullptr) {
            const float t = surface::slab_transmittance(crown->words[0], h.hit != 0 ? h.t : 0.0f);
            const MicrowaveTables tables = microwave_tables(*crown);
            if (tables.mueller != 0 && tables.n_cti > 0 && tables.n_cts > 0 && tables.n_dphi > 0) {
                const std::int32_t cell =
                    surface::backscatter_mueller_cell(tables.n_cti, tables.n_cts, tables.n_dphi, d.z);
                // Each cell holds 16 floats, so cell 3 starts at float 48. Elements 0, 1, 4 and 5
                // supply HH, HV, VH and VV in that order.
                const float* mueller = reinterpret_cast<const float*>(tables.mueller) + 16 * cell;
                const float phase[4] = {mueller[0], mueller[1], mueller[4], mueller[5]};
                for (int c = 0; c < 4; ++c) out.values[c] += w * surface::vegetation_backscatter(phase[c], d.z, t);
            }
            // The wave crosses the crown on the way in and again on the way back, so t = 0.5
            // leaves 0.25. This happens even when the record has no tables, and only after the
            // crown's own return was added with the old weight.
            w *= t * t;
        }
        if (h.hit == 0) return out;
        const MicrowaveDeviceMaterial* m = microwave_material(block, h);
        if (m == nullptr || m->kind == kMicrowaveVegetation) {
            if (m != nullptr) crown = crown == nullptr ? m : nullptr;
            p = p + d * (h.t + kRayStepOff);
            continue;
        }
        // The first mapped surface that is not vegetation ends the walk, and only soil adds a
        // return. Anything else, such as a trunk, just blocks what lies behind it.
        if (m->kind == kMicrowaveSoil) {
            float soil[12];
            microwave_soil_vector(*m, soil);
            const Vec3f n{h.normal[0], h.normal[1], h.normal[2]};
            const surface::SoilBackscatter b = surface::soil_backscatter(soil, block.frequency, fabsf(dot(d, n)));
            out.values[0] += w * b.hh;
            out.values[1] += w * b.hv;
            out.values[2] += w * b.vh;
            out.values[3] += w * b.vv;
        }
        return out;
    }
    return out;
}

// One pixel: spp jittered camera rays from the pixel's random state, each
// composed through the atmosphere, averaged into the film's channels.
template <bool Active>
ORVIK_PROGRAM_HELPER void microwave_pixel(const MicrowaveLaunchParams& block) {
    const uint3 index = optixGetLaunchIndex();
    const auto x = static_cast<std::int32_t>(index.x);
    const auto y = static_cast<std::int32_t>(index.y);
    if (x >= block.width || y >= block.height || block.film == 0 || block.rngs == 0 || block.hits == 0) return;
    const std::int64_t pixel = static_cast<std::int64_t>(y) * block.width + x;
    if (pixel >= block.pixels) return;
    Pcg32* state = reinterpret_cast<Pcg32*>(block.rngs) + pixel;
    // Drawn from as a local copy and stored after the sample loop, so the next launch continues
    // the sequence. The early returns above leave the stored state untouched.
    Pcg32 rng = *state;
    MicrowaveHit* slot = reinterpret_cast<MicrowaveHit*>(block.hits) + pixel;
    float sum[4] = {0.0f, 0.0f, 0.0f, 0.0f};
    for (std::int32_t s = 0; s < block.spp; ++s) {
        const float jx = rng.next_float();
        const float jy = rng.next_float();
        const CameraRay ray = generate_camera_ray(block.sensor, x, y, jx, jy);
        // Both jitter draws are already consumed here, so the sequence advances equally for valid
        // and invalid rays. A skipped ray still counts in the divisor `spp`: three valid rays out
        // of four are divided by 4.
        if (!ray.valid) continue;
        const float mu = ray.direction.z;
        if constexpr (Active) {
            const MicrowaveSample scene = active_walk(block, slot, ray.origin, ray.direction);
            for (int c = 0; c < 4; ++c) sum[c] += surface::compose_active_channel(scene.values[c], block.atm_tau, mu);
        } else {
            const MicrowaveSample scene = passive_walk(block, slot, ray.origin, ray.direction);
            // The passive walk fills only H and V, so `sum[2]` and `sum[3]` stay zero.
            for (int c = 0; c < 2; ++c) {
                sum[c] += surface::compose_passive_channel(scene.values[c], block.air_temperature, block.atm_tau, mu);
            }
        }
    }
    *state = rng;
    const float scale = 1.0f / static_cast<float>(block.spp > 0 ? block.spp : 1);
    // Channels are interleaved per pixel: with 4 channels, pixel 10 starts at float 40.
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
        // Any count other than 1 or 2 writes four floats, so the film must have room for four
        // channels in that case.
        if (block.n_channels == 1) {
            film[0] = 0.5f * (h + v);
        } else if (block.n_channels == 2) {
            film[0] = h;
            film[1] = v;
        } else {
            // Stokes I, Q, U, V of an unpolarised-in-U/V scene.
            film[0] = h + v;
            film[1] = v - h;
            film[2] = 0.0f;
            film[3] = 0.0f;
        }
    }
}

}  // namespace orvik::optix::programs
