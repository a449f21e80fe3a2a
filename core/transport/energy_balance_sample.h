// Per-sample code of the single-band energy-balance transport, over a
// scene's tables and any tracer (backends/cpu/scene/embree_tracer.h shows
// what a tracer offers).
#pragma once

#include "core/shading/scene_trace.h"
#include "core/shading/grey_body.h"
#include "core/shading/pcg32.h"
#include "core/shading/sampling.h"
#include "core/device/constants.h"
#include "core/device/vec3.h"
#include "core/scene/scene_tables.h"

#include <cmath>
#include <cstdint>
#include <span>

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
};

namespace energy_balance_detail {

// Emitted longwave radiance (W m^-2 sr^-1) of primitive g: grey body at the
// primitive's temperature, else its material's params[2].
inline float primitive_emission(const SceneTables& tables, int32_t g) {
    const std::span<const float> temperatures{tables.primitive_temperatures,
                                              static_cast<size_t>(tables.primitive_temperature_count)};
    const std::span<const float> emissivities{tables.primitive_emissivities,
                                              static_cast<size_t>(tables.primitive_emissivity_count)};
    const auto index = static_cast<size_t>(g);
    float temperature = 0.0f;
    if (!temperatures.empty() && g >= 0 && index < temperatures.size()) {
        temperature = temperatures[index];
    } else if (g >= 0 && g < tables.primitive_count) {
        const int32_t m = tables.triangles[index].material_id;
        if (m >= 0 && m < tables.material_count) {
            temperature = tables.materials[m].params[2];
        }
    }
    const float emissivity = (!emissivities.empty() && g >= 0 && index < emissivities.size())
                                 ? emissivities[index]
                                 : kDefaultSurfaceEmissivity;
    return grey_body_radiance(emissivity, temperature);
}

// Sky and sun light reflected once by the Lambertian primitive g (W m^-2
// sr^-1). The sun's visibility is decided at the triangle's centroid.
template <class Tracer>
float reflected_shortwave(const SceneTables& tables, const Tracer& tracer, int32_t g,
                          const EnergyBalanceInputs& inputs) {
    if (inputs.sw_albedos == nullptr || g < 0 || g >= tables.primitive_count) {
        return 0.0f;
    }
    const float albedo = inputs.sw_albedos[g];
    if (!(albedo > 0.0f)) {
        return 0.0f;
    }
    const float sky = inputs.sky_diffuse_radiance != nullptr ? inputs.sky_diffuse_radiance[0] : 0.0f;
    float radiance = albedo * sky;
    if (inputs.sun_irradiance != nullptr && inputs.sun_irradiance[0] > 0.0f) {
        const WorldTriangle& tri = tables.triangles[g];
        const Vec3f n = load_vec3(tri.normal.data());
        const float h = dot(n, inputs.sun_direction);
        // A zero sun direction makes h NaN, which fails this test.
        if (std::fabs(h) > 0.0f) {
            const Vec3f centroid =
                (load_vec3(tri.vertex0.data()) + load_vec3(tri.vertex1.data()) + load_vec3(tri.vertex2.data())) / 3.0f;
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
template <class Tracer>
float trace_energy_balance_sample(const SceneTables& tables, const Tracer& tracer, Vec3f origin, Vec3f direction,
                                  const EnergyBalanceInputs& inputs) {
    const ClosestHit hit =
        trace_closest_hit(hit_tables(tables), tracer, origin, direction, kRayStart, kEnergyBalanceFar, false);
    if (!hit.hit) {
        if (inputs.band_type == 1) {
            return inputs.sky_lw_radiance;
        }
        return inputs.sky_diffuse_radiance != nullptr ? inputs.sky_diffuse_radiance[0] : 0.0f;
    }
    if (inputs.band_type == 1) {
        return energy_balance_detail::primitive_emission(tables, hit.global_primitive_id);
    }
    return energy_balance_detail::reflected_shortwave(tables, tracer, hit.global_primitive_id, inputs);
}

// Returns one face of one sample point: the cosine-weighted diffuse ray from the
// next two draws and, for band_type 0, the direct sun. The value is the
// face's contribution (W m^-2) for weight pi / n_samples. `frame` is
// make_frame(normal), which the caller makes once per face.
template <class Tracer>
float energy_balance_face_sample(const SceneTables& tables, const Tracer& tracer, Vec3f point, Vec3f normal,
                                 const ShadingFrame& frame, Pcg32& rng, float sample_weight, float inv_samples,
                                 const EnergyBalanceInputs& inputs) {
    const Vec3f direction = draw_cosine_direction(frame, rng);
    const Vec3f origin = point + normal * kRayStart;
    float value = trace_energy_balance_sample(tables, tracer, origin, direction, inputs) * sample_weight;
    if (inputs.band_type == 0 && inputs.sun_irradiance != nullptr && inputs.sun_irradiance[0] > 0.0f) {
        const float c = dot(inputs.sun_direction, normal);
        if (c > 0.0f && !tracer.occluded(origin, inputs.sun_direction, kEnergyBalanceFar)) {
            value += c * inputs.sun_irradiance[0] * inv_samples;
        }
    }
    return value;
}

}  // namespace orvik
