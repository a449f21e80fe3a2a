// Per-sample code of the single-band energy-balance transport: the
// irradiance on the two faces of a triangle from cosine-weighted rays that
// take, one surface deep, the walk of the multiband radiation field
// (radiation_field_sample.h) through media, tile walls and the scene's
// faces, in one band. The CPU backend runs it over Embree and its tables,
// the OptiX ray generation over its traces and the launch block; both draw
// each sample's stream from (primitive, sample). Tracer, media and geometry
// are those of the radiation-field walk.
#pragma once

#include "core/transport/radiation_field_sample.h"
#include "core/shading/frame.h"
#include "core/shading/pcg32.h"
#include "core/shading/sampling.h"
#include "core/device/constants.h"
#include "core/device/host_device.h"
#include "core/device/vec3.h"

#include <cmath>
#include <cstdint>

namespace orvik {

// The shared, read-only inputs of one energy-balance run.
struct EnergyBalanceInputs {
    int32_t band_type = 0;
    const float* sun_irradiance = nullptr;        // first value read, W m^-2 normal to the sun; null: none
    const float* sky_diffuse_radiance = nullptr;  // first value read, W m^-2 sr^-1; null: 0
    float sky_lw_radiance = 0.0f;                 // W m^-2 sr^-1
    Vec3f sun_direction{0.0f, 0.0f, 1.0f};        // unit, towards the sun (non-finite when given zero)
    // Shortwave face optics, one value per scene primitive: the split optics
    // (all three or none), else the albedos; without either, the scene's
    // registered surfaces (radiation_field_face_optics).
    const float* sw_albedos = nullptr;
    const float* sw_reflectance = nullptr;
    const float* sw_back_reflectance = nullptr;
    const float* sw_transmittance = nullptr;
    // Longwave: the reflectance of each scene primitive by which a surface
    // passes on what reaches it, over up to lw_max_depth surfaces; null: 1 -
    // its emissivity, one surface deep.
    const float* lw_reflectance = nullptr;
    int32_t lw_max_depth = 1;
    EnergyBalanceEmission emission;  // its primitive_count numbers the scene's primitives
};

// The walk's inputs of a run: one band (scene band 0), one surface deep in
// the shortwave. `no_sky` stands for a sky the caller did not give.
ORVIK_HD inline RadiationFieldInputs energy_balance_walk_inputs(const EnergyBalanceInputs& in, const float* no_sky) {
    RadiationFieldInputs w;
    w.n_bands = 1;
    w.max_depth = 1;
    w.sun_direction = in.sun_direction;
    w.n_primitives = static_cast<uint32_t>(in.emission.primitive_count > 0 ? in.emission.primitive_count : 0);
    if (in.band_type == 1) {
        w.sky_diffuse_radiance = &in.sky_lw_radiance;
        w.emission = &in.emission;
        w.lw_reflectance = in.lw_reflectance;
        if (in.lw_reflectance != nullptr) w.max_depth = in.lw_max_depth;
        return w;
    }
    w.sun_irradiance = in.sun_irradiance != nullptr && in.sun_irradiance[0] > 0.0f ? in.sun_irradiance : nullptr;
    w.sky_diffuse_radiance = in.sky_diffuse_radiance != nullptr ? in.sky_diffuse_radiance : no_sky;
    w.sw_albedos = in.sw_albedos;
    w.sw_reflectance = in.sw_reflectance;
    w.sw_back_reflectance = in.sw_back_reflectance;
    w.sw_transmittance = in.sw_transmittance;
    return w;
}

// A world-space triangle as the transport reads it.
using EnergyBalanceTriangle = RadiationFieldTriangle;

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

// Returns one face of one sample point: the cosine-weighted diffuse ray from
// the next two draws and, for band_type 0, the direct sun through the media.
// The value is the face's contribution (W m^-2) for weight pi / n_samples.
// `frame` is make_frame(normal).
template <class Tracer, class Media, class Geometry>
ORVIK_HD_INLINE float energy_balance_face_sample(const RadiationFieldScene& scene, const Geometry& geometry,
                                                 const Tracer& tracer, const Media& media, Vec3f point, Vec3f normal,
                                                 const ShadingFrame& frame, Pcg32& rng, float sample_weight,
                                                 float inv_samples, const EnergyBalanceInputs& inputs,
                                                 const RadiationFieldInputs& walk, uint32_t& status) {
    const Vec3f direction = draw_cosine_direction(frame, rng);
    const Vec3f origin = point + normal * kRayStart;
    float radiance = 0.0f;
    float throughput = 0.0f;
    trace_radiation_field_sample(scene, geometry, tracer, media, origin, direction, &radiance, &throughput, rng, walk,
                                 status);
    float value = radiance * sample_weight;
    if (inputs.band_type == 0 && walk.sun_irradiance != nullptr) {
        const float c = dot(inputs.sun_direction, normal);
        if (c > 0.0f) {
            const float tau = media.sun_transmittance(origin, inputs.sun_direction, status);
            if (tau > 0.0f) value += c * tau * walk.sun_irradiance[0] * inv_samples;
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
// `walk` is energy_balance_walk_inputs(inputs, ...), made once for the run.
// A failed region query of the walk is set in status (radiation_field_sample.h).
template <class Tracer, class Media, class Geometry>
ORVIK_HD_INLINE EnergyBalanceFaces energy_balance_point_sample(const RadiationFieldScene& scene,
                                                               const Geometry& geometry, const Tracer& tracer,
                                                               const Media& media, const EnergyBalancePrimitive& p,
                                                               int32_t s, bool two_sided, float sample_weight,
                                                               float inv_samples, const EnergyBalanceInputs& inputs,
                                                               const RadiationFieldInputs& walk, uint32_t& status) {
    const auto g = static_cast<uint64_t>(p.g);
    Pcg32 rng = sample_stream(g, static_cast<uint64_t>(s), g * 7919ULL + 1ULL);
    const float u1 = rng.next_float();
    const float u2 = rng.next_float();
    const EnergyBalanceTriangle& tri = p.triangle;
    const Vec3f point = triangle_position(tri.v0, tri.v1, tri.v2, sample_triangle(u1, u2));
    EnergyBalanceFaces faces;
    faces.top = energy_balance_face_sample(scene, geometry, tracer, media, point, tri.normal, p.top_frame, rng,
                                           sample_weight, inv_samples, inputs, walk, status);
    if (two_sided) {
        faces.bottom = energy_balance_face_sample(scene, geometry, tracer, media, point, -tri.normal, p.bottom_frame,
                                                  rng, sample_weight, inv_samples, inputs, walk, status);
    }
    return faces;
}

}  // namespace orvik
