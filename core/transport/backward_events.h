// Events that every backward body shares (the CPU mesh and turbid bodies and
// the OptiX ray generations): the start of a sample (camera ray, terrain,
// radiometer, repetitive entry), the emission of a surface hit (SIF of the
// hit face, black-body radiance), the radiance a path finds where it escapes,
// and the scattering step at a registered Surface (direction sample,
// throughput update, Russian roulette).
//
// They read the scene through BackwardSceneView and trace through a tracer:
// any type with `ClosestHit closest(o, d, tmin, tmax)` and `bool occluded(o,
// d, distance)` (the latter through the repetitive tiles). A sample's spectra
// are a Spectrum: any type with `reset(bands)` (throughput 1, nothing
// added), `throughput(band)`, `weights()` (the throughput vector that the
// scattering step multiplies), `fill_throughput(w)` and `add(band,
// contribution, component, order)`.
#pragma once

#include <cmath>
#include <cstdint>

#include "core/shading/camera.h"
#include "core/shading/field_surface.h"
#include "core/shading/fluorescence.h"
#include "core/shading/frame.h"
#include "core/shading/material_closure.h"
#include "core/shading/material_tables.h"
#include "core/shading/pcg32.h"
#include "core/shading/radiometer.h"
#include "core/shading/repetition.h"
#include "core/shading/shading_context.h"
#include "core/shading/sky.h"
#include "core/shading/surface_lobes.h"
#include "core/shading/surface_scatter.h"
#include "core/device/constants.h"
#include "core/device/host_device.h"
#include "core/device/planck.h"
#include "core/device/ray_offset.h"
#include "core/device/scene_records.h"
#include "core/device/vec3.h"
#include "core/optical_backward_result.h"
#include "core/ray_query.h"
#include "core/scene/material.h"
#include "core/scene/primitive_inputs.h"

namespace orvik {

// What the backward bodies read of a scene besides its geometry. Borrows
// the scene's tables (host or device addresses).
struct BackwardSceneView {
    SensorDescription sensor;
    Vec3f sun_direction;              // unit, towards the sun; zero without a sun
    int32_t sun_spectral_offset = 0;  // per-band sun irradiance in the parameter table
    SkyView sky;
    MaterialTablesView materials;
    FluorescenceInputsView fluorescence;
    EmissionMode mode = EmissionMode::optical;
    // Per-primitive temperatures (K) and emissivities by global primitive id;
    // null when not set.
    const float* primitive_temperatures = nullptr;
    int64_t primitive_temperature_count = 0;
    const float* primitive_emissivities = nullptr;
    int64_t primitive_emissivity_count = 0;
    const SceneMaterial* material_list = nullptr;
    int32_t material_count = 0;
    int32_t num_repetitions = 0;
    float tile_x = 0.0f;  // tile extents, world units; repetition needs both positive
    float tile_y = 0.0f;
    float top_height = 0.0f;  // largest z of the scene bounds
    SceneHeights heights;
    bool terrain_following = false;
    bool footprint = false;  // the compiler asked for texture footprints

    // Returns true when rays wrap over the tile walls.
    ORVIK_HD bool repetitive() const { return num_repetitions > 0 && tile_x > 0.0f && tile_y > 0.0f; }
};

// Returns the unit direction towards the sun of an emitter's direction; a
// sun that was never given a direction lights nothing (zero).
ORVIK_HD inline Vec3f unit_sun_direction(const float direction[3]) {
    const Vec3f sun = load_vec3(direction);
    const float sun_length = length(sun);
    return sun_length > 0.0f && std::isfinite(sun_length) ? sun / sun_length : Vec3f{};
}

namespace backward {

inline constexpr float kRayEnd = 1e30f;
inline constexpr float kShadowEnd = 1e16f;
inline constexpr float kTerrainBackOffset = 100000.0f;
inline constexpr double kExtinguished = 1e-6;
// Cosine of the sun disk's half-angle and its solid angle (sr): a camera ray
// inside the disk sees the sun's irradiance spread over the disk.
inline constexpr float kSunDiskCos = 0.99998897f;
inline constexpr double kSunDiskSolidAngle = 6.794e-5;
// Share of a radiometer's view of the sun disk that the mixture sampler
// gives to the disk.
inline constexpr double kRadiometerSunWeight = 0.9806097;

}  // namespace backward

// The start of one backward sample.
struct BackwardSampleStart {
    bool valid = false;  // false: the sensor type has no camera model, nothing is traced
    uint64_t pixel = 0;  // y x width + x
    Vec3f origin;
    Vec3f direction;               // unit
    Pcg32 rng;                     // the sample's stream after the start's draws
    RayDifferential differential;  // neighbour rays for the first hit's texture footprint
};

// Starts sample `pass` of pixel (x, y): seeds its stream from pixel and
// pass, draws the pixel jitter and makes the camera ray (and, when the
// compiler asked for footprints, its neighbour rays); follows the terrain
// when the sensor does; resets the spectra (throughput 1, or the
// radiometer's weight after its direction draw) and moves the origin into
// the repetitive tile. The spectra are untouched when the start is not valid.
template <class Tracer, class Spectrum>
ORVIK_HD BackwardSampleStart start_backward_sample(const BackwardSceneView& view, const Tracer& tracer, int32_t x,
                                                   int32_t y, int32_t pass, int32_t bands, Spectrum& sample) {
    const SensorDescription& sensor = view.sensor;
    BackwardSampleStart start;
    start.pixel = static_cast<uint64_t>(y) * static_cast<uint64_t>(sensor.width) + static_cast<uint64_t>(x);

    // Seeding and camera ray.
    start.rng = pixel_stream(start.pixel, static_cast<uint64_t>(pass));
    const float u1 = start.rng.next_float();
    const float u2 = start.rng.next_float();
    const CameraRay camera = generate_camera_ray(sensor, x, y, u1, u2);
    if (!camera.valid) return start;
    start.valid = true;
    Vec3f o = camera.origin;
    Vec3f d = camera.direction;

    // Neighbour rays for the texture footprint at the first hit.
    if (view.footprint) start.differential = camera_ray_differentials(sensor, x, y, u1, u2, o, d);

    // Terrain following: aim at the terrain under the point where the ray
    // meets z = 0, from far back along the view direction.
    if (view.terrain_following) {
        const float r = -o.z / d.z;
        // A horizontal view never meets z = 0: nothing to follow.
        if (std::isfinite(r)) {
            const Vec3f q{o.x + r * d.x, o.y + r * d.y, o.z};
            const ClosestHit below = tracer.closest(q, Vec3f{0.0f, 0.0f, -1.0f}, kRayStart, backward::kRayEnd);
            if (below.hit) o = Vec3f{q.x, q.y, o.z - below.t} - backward::kTerrainBackOffset * d;
        }
    }

    // Spectra and the radiometer's direction.
    sample.reset(bands);
    const float weight = sample_radiometer_direction(sensor, view.sun_direction, start.rng, d);
    if (weight != 1.0f) sample.fill_throughput(static_cast<double>(weight));

    // Repetitive entry.
    start.origin = enter_repetitive_tile(o, d, view.num_repetitions, view.tile_x, view.tile_y, view.top_height);
    start.direction = d;
    return start;
}

// Writes the footprint of the camera ray's differentials onto the first hit
// (texture-coordinate and world-xy derivatives); leaves the hit as it is when
// the differentials or their projection are not valid.
ORVIK_HD inline void apply_first_hit_footprint(const RayDifferential& differential, ClosestHit& hit) {
    if (!differential.valid) return;
    const SurfaceFootprint fp = project_ray_differentials(
        differential, load_vec3(hit.position), load_vec3(hit.geometric_normal), load_vec3(hit.du), load_vec3(hit.dv));
    if (!fp.valid) return;
    hit.du[0] = fp.dudx;
    hit.du[1] = fp.dvdx;
    hit.dv[0] = fp.dudy;
    hit.dv[1] = fp.dvdy;
    hit.footprint_xy[0] = fp.dpdx_x;
    hit.footprint_xy[1] = fp.dpdx_y;
    hit.footprint_xy[2] = fp.dpdy_x;
    hit.footprint_xy[3] = fp.dpdy_y;
    hit.footprint_valid = 1;
}

// Returns true for a material of the four registered Surface models that
// the backward tracers shade.
ORVIK_HD inline bool is_field_surface(const SceneMaterial& m) {
    return m.type == kMaterialRegisteredSurface && builtin_surface_model(m.surface_model_id) != kSurfaceModelNone;
}

// Adds, in SIF-only mode when the scene's SIF bands are the image's, the
// fluorescence of the hit face times the throughput to every band
// (emission component, scattering order `order`).
template <class Spectrum>
ORVIK_HD void add_hit_fluorescence(const BackwardSceneView& view, const ClosestHit& hit, const ShadingContext& site,
                                   int32_t bands, int32_t order, Spectrum& sample) {
    if (view.mode != EmissionMode::sif_only || bands != view.fluorescence.sif_bands || hit.global_primitive_id < 0) {
        return;
    }
    for (int32_t j = 0; j < bands; ++j) {
        const FluorescenceSample f = primitive_fluorescence(view.materials, view.fluorescence,
                                                            band_context(view.materials, site, j, hit.back_face));
        if (f.valid) sample.add(j, f.value * sample.throughput(j), kEventEmission, order);
    }
}

// Adds, in thermal mode, the black-body emission of the hit times the
// throughput: the primitive's temperature when the scene gives one, else the
// material's sunlit or shaded temperature by a shadow ray towards the sun
// through `occluder` when it carries the pair, else its single temperature;
// times the emissivity of each band (the primitive's when given).
template <class Occluder, class Spectrum>
ORVIK_HD void add_hit_thermal_emission(const BackwardSceneView& view, const Occluder& occluder,
                                       const SceneMaterial& material, const ClosestHit& hit, const ShadingContext& site,
                                       int32_t bands, int32_t order, Spectrum& sample) {
    if (view.mode != EmissionMode::thermal) return;
    const ThermalEvaluation base =
        evaluate_thermal_material(view.materials, material, band_context(view.materials, site, 0, hit.back_face));
    if (!base.valid) return;
    const int64_t gid = hit.global_primitive_id;
    const bool has_gid = gid >= 0;
    float temperature_k = base.temperature[0];
    if (has_gid && view.primitive_temperatures != nullptr && gid < view.primitive_temperature_count) {
        temperature_k = view.primitive_temperatures[gid];
    } else if (base.three_temperature) {
        const float s[3] = {view.sun_direction.x, view.sun_direction.y, view.sun_direction.z};
        float origin[3];
        offset_ray_origin(hit.position, hit.geometric_normal, s, origin);
        const bool shaded = occluder.occluded(load_vec3(origin), view.sun_direction, backward::kShadowEnd);
        temperature_k = shaded ? base.temperature[2] : base.temperature[1];
    }
    if (!(temperature_k > 0.0f)) return;
    const bool own_emissivity =
        has_gid && view.primitive_emissivities != nullptr && gid < view.primitive_emissivity_count;
    for (int32_t j = 0; j < bands; ++j) {
        const ShadingContext ctx = band_context(view.materials, site, j, hit.back_face);
        const ThermalEvaluation t = evaluate_thermal_material(view.materials, material, ctx);
        if (!t.valid) continue;
        const float emissivity = own_emissivity ? view.primitive_emissivities[gid] : t.emissivity;
        const double radiance = planck_radiance(ctx.band_wavelength_nm, temperature_k);
        sample.add(j, radiance * emissivity * sample.throughput(j), kEventEmission, order);
    }
}

// Returns the radiance in band `band` that a path escaping along unit d
// after `depth` scattering events receives: the sun's irradiance over its
// disk for a camera ray into the disk in optical mode (0.9806097 of it for a
// radiometer), 0 in SIF-only mode, else the sky's radiance: above the horizon
// only in optical mode, the surroundings' in every direction in thermal mode.
ORVIK_HD inline double escape_radiance(const BackwardSceneView& view, Vec3f d, int32_t depth, int32_t band) {
    const bool sees_sun =
        depth == 0 && view.mode == EmissionMode::optical && dot(d, view.sun_direction) >= backward::kSunDiskCos;
    if (sees_sun) {
        const double k = view.sensor.type == kCameraRadiometerCone ? backward::kRadiometerSunWeight : 1.0;
        return k * view.materials.params.band_value(view.sun_spectral_offset, band) / backward::kSunDiskSolidAngle;
    }
    if (view.mode == EmissionMode::sif_only) return 0.0;
    if (view.mode == EmissionMode::thermal) return thermal_sky_radiance(view.materials.params, view.sky, d, band);
    return sky_radiance(view.materials.params, view.sky, d, band);
}

// One scattering step at a material seen from local direction wo: draws
// three numbers (and one for Russian roulette from depth rr_depth), samples
// a registered Surface's lobe (other materials give the normal and zero
// reflectance), multiplies every band's throughput by f |cos| / pdf and
// writes the local direction wi. Returns false when the path ends (density
// below 1e-8, a grazing direction, every band at most 1e-6, or roulette).
template <class Spectrum>
ORVIK_HD bool scatter_at_surface(const BackwardSceneView& view, const SceneMaterial& material,
                                 const ShadingContext& site, bool has_hit, uint8_t side, Vec3f wo, int32_t bands,
                                 int32_t depth, int32_t rr_depth, Pcg32& rng, Spectrum& sample, Vec3f& wi) {
    const bool thermal = view.mode == EmissionMode::thermal;
    const bool field = is_field_surface(material);
    SurfaceScatterSite at;
    at.materials = &view.materials;
    at.material = &material;
    at.site = &site;
    at.has_hit = has_hit;
    at.side = side;
    // In thermal mode the optical closure may be absent: only the direction
    // is drawn, the lobe of 1 - emissivity weighs it.
    at.direction_only = thermal ? 1 : 0;
    at.first = wo;
    const auto value = [&](int32_t j, Vec3f w) {
        return field ? evaluate_field_surface(view.materials, material, j, wo, w, side, thermal, site, has_hit) : 0.0f;
    };
    auto* weights = sample.weights();
    using Weight = decltype(+*weights);
    return scatter_step(at, value, weights, bands, static_cast<Weight>(backward::kExtinguished), depth, rr_depth, rng,
                        wi);
}

}  // namespace orvik
