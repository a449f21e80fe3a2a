// Per-sample code of the single-band energy-balance transport, over any
// tracer (closest hits and occlusion), media view (the medium a material
// bounds) and scene view (triangles and emission). The CPU backend runs it
// over Embree and its tables, the OptiX ray generation over its traces and
// the launch block; both draw each sample's stream from (primitive, sample).
//
// Tracer:  ClosestHit closest(Vec3f o, Vec3f d, float tmin, float tmax) const;
//          bool occluded(Vec3f o, Vec3f d, float distance) const;
// Media:   int32_t boundary_medium(int32_t material) const;  // -1: none
// Scene:   int32_t primitive_count() const;
//          EnergyBalanceTriangle hit_triangle(const ClosestHit&) const;  // hit inside the numbering
//          float emission(const ClosestHit&) const;  // W m^-2 sr^-1 (energy_balance_emission)
#pragma once

#include "core/shading/frame.h"
#include "core/shading/grey_body.h"
#include "core/shading/pcg32.h"
#include "core/shading/repetition.h"
#include "core/shading/sampling.h"
#include "core/device/constants.h"
#include "core/device/host_device.h"
#include "core/device/vec3.h"
#include "core/ray_query.h"
#include "core/scene/material.h"

#include <cmath>
#include <cstdint>

namespace orvik {

// Emissivity of a surface without a per-primitive value.
inline constexpr float kDefaultSurfaceEmissivity = 0.97f;
// Far end of every ray of the transport, units of |direction|.
inline constexpr float kEnergyBalanceFar = 1e30f;

// The shared, read-only inputs of one energy-balance run.
struct EnergyBalanceInputs {
    int32_t band_type = 0;
    const float* sun_irradiance = nullptr;        // first value read, W m^-2 normal to the sun; null: none
    const float* sky_diffuse_radiance = nullptr;  // first value read, W m^-2 sr^-1; null: 0
    float sky_lw_radiance = 0.0f;                 // W m^-2 sr^-1
    Vec3f sun_direction{0.0f, 0.0f, 1.0f};        // unit, towards the sun (non-finite when given zero)
    const float* sw_albedos = nullptr;            // one per scene primitive; null: surfaces reflect nothing
    // Longwave: the reflectance of each scene primitive (1 - its emissivity
    // for a grey surface), by which a surface passes on what reaches it, over
    // up to lw_max_depth surfaces. Null or a depth of 1: the first surface's
    // emission alone.
    const float* lw_reflectance = nullptr;
    int32_t lw_max_depth = 1;
};

// A world-space triangle as the transport reads it.
struct EnergyBalanceTriangle {
    Vec3f v0, v1, v2;
    Vec3f normal;  // unit geometric normal
    int32_t material_id = -1;
};

// What the emission of a primitive is made of: per-primitive temperatures
// and emissivities where given (counts 0 otherwise), else the material's
// params[2] and the default emissivity.
struct EnergyBalanceEmission {
    const float* temperatures = nullptr;
    int64_t temperature_count = 0;
    const float* emissivities = nullptr;
    int64_t emissivity_count = 0;
    const SceneMaterial* materials = nullptr;
    int32_t material_count = 0;
    int32_t primitive_count = 0;
};

// Emitted longwave radiance (W m^-2 sr^-1) of primitive g of material m:
// grey body at the primitive's temperature, else its material's params[2].
ORVIK_HD inline float energy_balance_emission(const EnergyBalanceEmission& e, int32_t g, int32_t m) {
    float temperature = 0.0f;
    if (e.temperature_count > 0 && g >= 0 && g < e.temperature_count) {
        temperature = e.temperatures[g];
    } else if (g >= 0 && g < e.primitive_count && m >= 0 && m < e.material_count) {
        temperature = e.materials[m].params[2];
    }
    const float emissivity =
        (e.emissivity_count > 0 && g >= 0 && g < e.emissivity_count) ? e.emissivities[g] : kDefaultSurfaceEmissivity;
    return grey_body_radiance(emissivity, temperature);
}

// The weights of one primitive's samples and its two face frames.
struct EnergyBalancePrimitive {
    EnergyBalanceTriangle triangle;
    int32_t g = -1;  // global primitive number
    ShadingFrame top_frame;
    ShadingFrame bottom_frame;
};

ORVIK_HD inline EnergyBalancePrimitive energy_balance_primitive(const EnergyBalanceTriangle& tri, int32_t g) {
    EnergyBalancePrimitive p;
    p.triangle = tri;
    p.g = g;
    p.top_frame = make_frame(tri.normal);
    p.bottom_frame = make_frame(-tri.normal);
    return p;
}

// The tracer of a repetitive scene: a ray that leaves the tile without a
// hit goes on through the opposite wall, over at most num_repetitions walls
// within the scene's heights, so the sky and the sun are seen past the
// neighbouring tiles' surfaces, as in the other transports. A hit's
// position lies in the tile; its t counts the whole way. Other scenes trace
// straight through `tracer`.
template <class Tracer>
struct TiledEnergyBalanceTracer {
    const Tracer& tracer;
    int32_t num_repetitions = 0;
    float tile_x = 0.0f;
    float tile_y = 0.0f;
    SceneHeights heights;

    ORVIK_HD bool repeats() const { return num_repetitions > 0 && tile_x > 0.0f && tile_y > 0.0f; }

    ORVIK_HD ClosestHit closest(Vec3f o, Vec3f d, float tmin, float tmax) const {
        ClosestHit hit = tracer.closest(o, d, tmin, tmax);
        if (hit.hit || !repeats()) return hit;
        float travelled = 0.0f;
        for (int32_t wrap = 0;; ++wrap) {
            const WallDistance wall = next_wrap_wall(o, d, tile_x, tile_y, heights, wrap, num_repetitions);
            if (wall.axis == -1) return hit;
            o = wrap_into_tile(o + d * wall.distance, d, wall.axis, tile_x, tile_y);
            travelled += wall.distance;
            // A surface just past the wall, such as a ground that ends at it,
            // must not be stepped over.
            hit = tracer.closest(o, d, 0.0f, tmax - travelled);
            if (hit.hit) {
                hit.t += travelled;
                return hit;
            }
        }
    }
    ORVIK_HD bool occluded(Vec3f o, Vec3f d, float distance) const {
        return occluded_through_walls(tracer, num_repetitions, tile_x, tile_y, o, d, distance, heights);
    }
};

namespace energy_balance_detail {

// Sky and sun light reflected once by the Lambertian primitive of `hit`
// (W m^-2 sr^-1). The sun's visibility is decided at the triangle's centroid.
template <class Tracer, class Scene>
ORVIK_HD float reflected_shortwave(const Scene& scene, const Tracer& tracer, const ClosestHit& hit,
                                   const EnergyBalanceInputs& inputs) {
    const int32_t g = hit.global_primitive_id;
    if (inputs.sw_albedos == nullptr || g < 0 || g >= scene.primitive_count()) {
        return 0.0f;
    }
    const float albedo = inputs.sw_albedos[g];
    if (!(albedo > 0.0f)) {
        return 0.0f;
    }
    const float sky = inputs.sky_diffuse_radiance != nullptr ? inputs.sky_diffuse_radiance[0] : 0.0f;
    float radiance = albedo * sky;
    if (inputs.sun_irradiance != nullptr && inputs.sun_irradiance[0] > 0.0f) {
        const EnergyBalanceTriangle tri = scene.hit_triangle(hit);
        const Vec3f n = tri.normal;
        const float h = dot(n, inputs.sun_direction);
        // A zero sun direction makes h NaN, which fails this test.
        if (std::fabs(h) > 0.0f) {
            const Vec3f centroid = (tri.v0 + tri.v1 + tri.v2) / 3.0f;
            const Vec3f start = centroid + n * (h >= 0.0f ? kRayStart : -kRayStart);
            if (!tracer.occluded(start, inputs.sun_direction, kEnergyBalanceFar)) {
                radiance += albedo * kInvPiF * inputs.sun_irradiance[0] * std::fabs(h);
            }
        }
    }
    return radiance;
}

}  // namespace energy_balance_detail

// Returns the radiance (W m^-2 sr^-1) arriving at origin from `direction`
// (unit): the sky when the ray escapes, else the emission (longwave) or the
// once-reflected sky and sun (shortwave) of the primitive it hits.
template <class Tracer, class Scene>
ORVIK_HD float trace_energy_balance_sample(const Scene& scene, const Tracer& tracer, Vec3f origin, Vec3f direction,
                                           const EnergyBalanceInputs& inputs) {
    const ClosestHit hit = tracer.closest(origin, direction, kRayStart, kEnergyBalanceFar);
    if (!hit.hit) {
        if (inputs.band_type == 1) {
            return inputs.sky_lw_radiance;
        }
        return inputs.sky_diffuse_radiance != nullptr ? inputs.sky_diffuse_radiance[0] : 0.0f;
    }
    if (inputs.band_type == 1) {
        return scene.emission(hit);
    }
    return energy_balance_detail::reflected_shortwave(scene, tracer, hit, inputs);
}

// Returns the longwave radiance (W m^-2 sr^-1) arriving at origin from
// `direction` (unit): the emission of each surface the path meets plus,
// weighted by the reflectances met so far, the sky where it escapes. Each
// reflection draws a cosine direction on the side the path came from.
template <class Tracer, class Scene>
ORVIK_HD float trace_energy_balance_longwave(const Scene& scene, const Tracer& tracer, Vec3f origin, Vec3f direction,
                                             Pcg32& rng, const EnergyBalanceInputs& inputs) {
    float radiance = 0.0f;
    float throughput = 1.0f;
    for (int32_t surface = 1;; ++surface) {
        const ClosestHit hit = tracer.closest(origin, direction, kRayStart, kEnergyBalanceFar);
        if (!hit.hit) {
            return radiance + throughput * inputs.sky_lw_radiance;
        }
        radiance += throughput * scene.emission(hit);
        const int32_t g = hit.global_primitive_id;
        if (inputs.lw_reflectance == nullptr || surface >= inputs.lw_max_depth || g < 0 ||
            g >= scene.primitive_count()) {
            return radiance;
        }
        // NaN reflects nothing rather than poisoning the face's sum.
        const float r = inputs.lw_reflectance[g];
        throughput *= r > 0.0f ? (r < 1.0f ? r : 1.0f) : 0.0f;
        if (!(throughput > 0.0f)) {
            return radiance;
        }
        const Vec3f normal = scene.hit_triangle(hit).normal;
        const Vec3f facing = dot(normal, direction) > 0.0f ? -normal : normal;
        // The hit's position, not origin + t: a repetitive scene's hit lies in the tile.
        origin = load_vec3(hit.position) + facing * kRayStart;
        direction = draw_cosine_direction(make_frame(facing), rng);
    }
}

// Returns one face of one sample point: the cosine-weighted diffuse ray from the
// next two draws and, for band_type 0, the direct sun. The value is the
// face's contribution (W m^-2) for weight pi / n_samples. `frame` is
// make_frame(normal).
template <class Tracer, class Scene>
ORVIK_HD float energy_balance_face_sample(const Scene& scene, const Tracer& tracer, Vec3f point, Vec3f normal,
                                          const ShadingFrame& frame, Pcg32& rng, float sample_weight, float inv_samples,
                                          const EnergyBalanceInputs& inputs) {
    const Vec3f direction = draw_cosine_direction(frame, rng);
    const Vec3f origin = point + normal * kRayStart;
    const float incoming = inputs.band_type == 1
                               ? trace_energy_balance_longwave(scene, tracer, origin, direction, rng, inputs)
                               : trace_energy_balance_sample(scene, tracer, origin, direction, inputs);
    float value = incoming * sample_weight;
    if (inputs.band_type == 0 && inputs.sun_irradiance != nullptr && inputs.sun_irradiance[0] > 0.0f) {
        const float c = dot(inputs.sun_direction, normal);
        if (c > 0.0f && !tracer.occluded(origin, inputs.sun_direction, kEnergyBalanceFar)) {
            value += c * inputs.sun_irradiance[0] * inv_samples;
        }
    }
    return value;
}

// The two faces' contributions of one sample.
struct EnergyBalanceFaces {
    float top = 0.0f;
    float bottom = 0.0f;
};

// Sample s of primitive p: the point from the first two draws of the
// (primitive, sample) stream, then the top face and, two-sided, the bottom.
template <class Tracer, class Scene>
ORVIK_HD EnergyBalanceFaces energy_balance_point_sample(const Scene& scene, const Tracer& tracer,
                                                        const EnergyBalancePrimitive& p, int32_t s, bool two_sided,
                                                        float sample_weight, float inv_samples,
                                                        const EnergyBalanceInputs& inputs) {
    const auto g = static_cast<uint64_t>(p.g);
    Pcg32 rng = sample_stream(g, static_cast<uint64_t>(s), g * 7919ULL + 1ULL);
    const float u1 = rng.next_float();
    const float u2 = rng.next_float();
    const EnergyBalanceTriangle& tri = p.triangle;
    const Vec3f point = triangle_position(tri.v0, tri.v1, tri.v2, sample_triangle(u1, u2));
    EnergyBalanceFaces faces;
    faces.top = energy_balance_face_sample(scene, tracer, point, tri.normal, p.top_frame, rng, sample_weight,
                                           inv_samples, inputs);
    if (two_sided) {
        faces.bottom = energy_balance_face_sample(scene, tracer, point, -tri.normal, p.bottom_frame, rng, sample_weight,
                                                  inv_samples, inputs);
    }
    return faces;
}

}  // namespace orvik
