// Single-band energy-balance transport: the hemispherical irradiance on the
// two faces of every triangle, by one-bounce reverse ray tracing from
// cosine-weighted directions over points spread uniformly on the triangle.
//
// Shortwave (band_type 0) sees the isotropic sky, the direct sun at the
// sampled point and the sky and sun light reflected once by Lambertian
// surfaces; longwave (band_type 1) sees the sky's longwave radiance and the
// grey-body emission of the surfaces a ray hits. Any other band_type is
// shortwave without the direct sun at the sampled point.
//
// The random stream of a sample is seeded from its primitive, sample and the
// index of the worker that claimed the primitive, so with more than one
// worker the Monte Carlo noise depends on scheduling (the expected value does
// not). It checks no field program and writes no execution record: it is a
// transport step of the process drivers, not a workflow of its own.
#pragma once

#include "backends/cpu/embree_scene_manager.h"
#include "core/device/constants.h"
#include "core/device/vec3.h"
#include "core/energy_balance_records.h"
#include "core/scene/world_triangles.h"

#include <cstdint>
#include <vector>

namespace orvik::embree {

// Emissivity of a surface without a per-primitive value.
inline constexpr float kDefaultSurfaceEmissivity = 0.97f;

// The shared, read-only inputs of one energy-balance run.
struct EnergyBalanceInputs {
    int32_t band_type = 0;
    const float* sun_irradiance = nullptr;        // first value read, W m^-2 normal to the sun; null: none
    const float* sky_diffuse_radiance = nullptr;  // first value read, W m^-2 sr^-1; null: 0
    float sky_lw_radiance = 0.0f;                 // W m^-2 sr^-1
    Vec3f sun_direction{0.0f, 0.0f, 1.0f};        // unit, towards the sun (non-finite when given zero)
    const float* sw_albedos = nullptr;            // one per scene primitive; null: surfaces reflect nothing
};

// Returns the radiance (W m^-2 sr^-1) arriving at origin from `direction`
// (unit): the sky when the ray escapes, else the emission (longwave) or the
// once-reflected sky and sun (shortwave) of the primitive it hits.
float trace_energy_balance_sample(const SceneTables& tables, const EmbreeTracer& tracer, Vec3f origin, Vec3f direction,
                                  const EnergyBalanceInputs& inputs);

// Returns `top` (and, two-sided, `bottom`) with one irradiance (W m^-2) per
// scene primitive in global primitive order; every other field stays empty.
// Faces of triangles that bound an optical turbid medium keep 0. max_depth
// and the three split optics are accepted and not read (the transport is
// one bounce deep). num_threads <= 0 uses one worker per hardware thread.
// Throws std::runtime_error "Embree: build the scene before tracing rays"
// on an unbuilt scene; an exception inside a worker stops every worker and
// is rethrown here once all have finished.
MultibandEnergyBalanceResult run_energy_balance(const EmbreeSceneManager& scene, int32_t n_samples, int32_t max_depth,
                                                int32_t band_type, const float* sun_irradiance,
                                                const float* sky_diffuse_radiance, float sky_lw_radiance,
                                                float sun_dir_x, float sun_dir_y, float sun_dir_z, bool two_sided,
                                                const float* sw_albedos, const float* sw_reflectance,
                                                const float* sw_back_reflectance, const float* sw_transmittance,
                                                int32_t num_threads);

}  // namespace orvik::embree
