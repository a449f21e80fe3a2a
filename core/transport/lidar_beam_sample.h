// One LiDAR beam sub-ray through a scene of surfaces: its first hit, the
// LiDAR reflectance there, the first-hit point of a direct pulse and the
// surface echo a waveform sub-ray adds to its range bins. The CPU backend runs
// it over Embree, the OptiX ray generation over its traces; `Tracer` offers
// ClosestHit closest(origin, direction, tmin, tmax).
#pragma once

#include <cmath>
#include <cstdint>

#include "core/device/constants.h"
#include "core/device/host_device.h"
#include "core/device/ray_offset.h"
#include "core/device/vec3.h"
#include "core/ray_query.h"
#include "core/scene/material.h"
#include "core/shading/frame.h"
#include "core/shading/material_closure.h"
#include "core/shading/material_tables.h"
#include "core/shading/shading_context.h"
#include "core/shading/surface_lobes.h"

namespace orvik {

// Far end of the LiDAR queries, in metres along unit directions.
inline constexpr float kLidarRayFar = 1e30f;

// What one beam sub-ray met: the first surface, if any, and its distance
// along the ray in metres.
struct LidarBeamTrace {
    bool hit = false;
    ClosestHit closest;
    float distance_m = 0.0f;
    uint32_t status = 0;  // failure bits of the region query (core/transport_failure.h)
    // Optical depth of the media between the sensor and the range window,
    // which dim every echo in the window.
    float front_depth = 0.0f;
};

// What the beam body reads of a scene's materials.
struct LidarSceneView {
    MaterialTablesView materials;
    const SceneMaterial* material_list = nullptr;
    std::int32_t material_count = 0;
};

// True when the LiDAR reflectance of a hit on material_id (on its back face
// when back_face) in band `band` evaluates the material's closure, which
// reads the whole hit record: a registered Surface of the table whose value
// the run did not resolve. Of every other hit lidar_resolved_reflectance
// gives it from the material, the face and the shading normal.
ORVIK_HD inline bool lidar_reflectance_reads_closure(const LidarSceneView& scene, std::int32_t material_id,
                                                     bool back_face, std::int32_t band) {
    const MaterialTablesView& view = scene.materials;
    if (material_id < 0 || material_id >= scene.material_count) return false;
    if (band < 0 || band >= view.band_count) return false;
    const SceneMaterial& material = scene.material_list[material_id];
    return material.type == kMaterialRegisteredSurface &&
           view.resolved_diffuse_values(material, band, back_face ? 1 : 0) == nullptr;
}

// lidar_surface_reflectance of a hit on material_id (back_face: on its back)
// with unit shading normal n (facing either way: only |d . n| is read), where
// lidar_reflectance_reads_closure is false.
ORVIK_HD inline float lidar_resolved_reflectance(const LidarSceneView& scene, std::int32_t material_id, bool back_face,
                                                 Vec3f n, Vec3f d, std::int32_t band) {
    const MaterialTablesView& view = scene.materials;
    if (material_id < 0 || material_id >= scene.material_count) return 0.0f;
    // A wavelength beyond the scene's bands has no reflectance.
    if (band < 0 || band >= view.band_count) return 0.0f;
    const SceneMaterial& material = scene.material_list[material_id];
    if (material.type != kMaterialRegisteredSurface) return 0.0f;
    const float c = std::fabs(dot(d, n));
    if (!(c > 0.0f)) return 0.0f;
    // A surface resolved for the run holds the lobe value of the face seen:
    // reflectance / pi, the same float the closure gives.
    return view.resolved_diffuse_values(material, band, back_face ? 1 : 0)[0] * c;
}

// Returns the LiDAR reflectance (per steradian, incidence cosine included) of
// a hit for band `band` seen along unit direction d: with c = |d . shading
// normal|, reflectance x c / pi for "surface.lambertian", the hit side's
// reflectance x c / pi for "surface.diffuse_transmitter", rho0 x c / pi for
// "surface.rpv"; 0 for "surface.water", for any other material, for a
// material outside the table, a band the scene does not have, an invalid
// closure or c = 0.
ORVIK_HD inline float lidar_surface_reflectance(const LidarSceneView& scene, const ClosestHit& hit, Vec3f d,
                                                std::int32_t band) {
    const Vec3f n = load_vec3(hit.shading_normal);
    if (!lidar_reflectance_reads_closure(scene, hit.material_id, hit.back_face != 0, band)) {
        return lidar_resolved_reflectance(scene, hit.material_id, hit.back_face != 0, n, d, band);
    }
    const MaterialTablesView& view = scene.materials;
    const SceneMaterial& material = scene.material_list[hit.material_id];
    const float c = std::fabs(dot(d, n));
    if (!(c > 0.0f)) return 0.0f;
    const ShadingContext ctx = make_hit_context(hit, band, view.band_wavelength(band));
    const ClosureEvaluation e = evaluate_surface_closure(view, material, ctx);
    if (!e.valid) return 0.0f;
    switch (builtin_surface_model(material.surface_model_id)) {
        case kSurfaceModelLambertian: return e.reflectance * kInvPiF * c;
        case kSurfaceModelDiffuseTransmitter: return e.side_reflectance * kInvPiF * c;
        case kSurfaceModelRpv: return e.rpv_rho0 * kInvPiF * c;
        default: return 0.0f;  // water returns nothing to a LiDAR; other models are not LiDAR targets
    }
}

// Returns the reflectance of one side (back_side: the back face) of a
// registered Surface material of model "surface.lambertian",
// "surface.diffuse_transmitter", "surface.rpv" or "surface.water" in band
// `band`; 0 for any other material, an id outside the table, a band the
// scene does not have or an invalid closure.
ORVIK_HD inline float lidar_side_reflectance(const LidarSceneView& scene, std::int32_t material_id, std::int32_t band,
                                             bool back_side) {
    const MaterialTablesView& view = scene.materials;
    if (material_id < 0 || material_id >= scene.material_count) return 0.0f;
    if (band < 0 || band >= view.band_count) return 0.0f;
    const SceneMaterial& material = scene.material_list[material_id];
    if (material.type != kMaterialRegisteredSurface ||
        builtin_surface_model(material.surface_model_id) == kSurfaceModelNone) {
        return 0.0f;
    }
    ShadingContext ctx;
    ctx.material_id = material_id;
    ctx.band = band;
    ctx.band_wavelength_nm = view.band_wavelength(band);
    ctx.back_face = back_side ? 1 : 0;
    const ClosureEvaluation e = evaluate_surface_closure(view, material, ctx);
    return e.valid ? e.side_reflectance : 0.0f;
}

// Returns the first surface along direction d (unit) from origin.
template <class Tracer>
ORVIK_HD LidarBeamTrace trace_lidar_beam_sample(const Tracer& tracer, Vec3f origin, Vec3f d) {
    LidarBeamTrace trace;
    trace.closest = tracer.closest(origin, d, kRayStart, kLidarRayFar);
    if (!trace.closest.hit) return trace;
    trace.hit = true;
    trace.distance_m = length(load_vec3(trace.closest.position) - origin);
    return trace;
}

// The direction of the beam sub-ray at footprint offset (dx, dy) of a pulse
// whose frame is built on its direction.
ORVIK_HD inline Vec3f lidar_sub_ray_direction(const ShadingFrame& pulse_frame, float dx, float dy,
                                              float tan_half_angle) {
    return normalize(pulse_frame.to_world(Vec3f{dx * tan_half_angle, dy * tan_half_angle, 1.0f}));
}

// The first-hit return of a direct-mode pulse.
struct LidarDirectReturn {
    float position[3] = {0.0f, 0.0f, 0.0f};
    float intensity = 0.0f;
    float range = 0.0f;
};

// Returns whether a direct pulse from origin that ends at `position`
// returns there, its range |position - origin| lying in [min_range,
// max_range]; then with the received energy reflectance() x pulse_energy x
// sensor_area / range^2.
template <class Reflectance>
ORVIK_HD bool lidar_direct_return(Vec3f position, Vec3f origin, float min_range, float max_range, float pulse_energy,
                                  float sensor_area, const Reflectance& reflectance, LidarDirectReturn& out) {
    const float range = length(position - origin);
    if (!(range >= min_range && range <= max_range)) return false;
    const float r = reflectance();
    out.position[0] = position.x;
    out.position[1] = position.y;
    out.position[2] = position.z;
    out.intensity = r * pulse_energy * sensor_area / (range * range);
    out.range = range;
    return true;
}

// Returns whether a direct pulse from origin along d that ends on the
// surface `hit` returns there (lidar_direct_return), with the reflectance of
// band 0 there.
ORVIK_HD inline bool lidar_direct_surface_return(const LidarSceneView& scene, const ClosestHit& hit, Vec3f origin,
                                                 Vec3f d, float min_range, float max_range, float pulse_energy,
                                                 float sensor_area, LidarDirectReturn& out) {
    return lidar_direct_return(
        load_vec3(hit.position), origin, min_range, max_range, pulse_energy, sensor_area,
        [&] { return lidar_surface_reflectance(scene, hit, d, 0); }, out);
}

// Traces a direct-mode pulse from origin along d (as given) through a scene
// without media; returns whether its first hit returns
// (lidar_direct_surface_return).
template <class Tracer>
ORVIK_HD bool trace_lidar_direct_pulse(const LidarSceneView& scene, const Tracer& tracer, Vec3f origin, Vec3f d,
                                       float min_range, float max_range, float pulse_energy, float sensor_area,
                                       LidarDirectReturn& out) {
    // The hit alone: the return measures its own range.
    const ClosestHit hit = tracer.closest(origin, d, kRayStart, kLidarRayFar);
    if (!hit.hit) return false;
    return lidar_direct_surface_return(scene, hit, origin, d, min_range, max_range, pulse_energy, sensor_area, out);
}

// The range window of a waveform.
struct LidarRangeBins {
    float min_range = 0.0f;
    float max_range = 0.0f;
    float range_resolution = 0.0f;
    std::int32_t num_bins = 0;
    std::int32_t num_wavelengths = 0;
};

// Traces one waveform sub-ray of unit direction d through a scene without
// media and hands its surface echo to sink(bin, wavelength, value): a hit at
// distance D inside the window, in bin k = int((D - min_range) / resolution)
// and seen at incidence cosine >= 1e-6, returns sensor_area / D^2 x
// sample_energy x reflectance per wavelength where positive.
template <class Tracer, class Sink>
ORVIK_HD void add_lidar_mesh_sub_ray(const LidarSceneView& scene, const Tracer& tracer, Vec3f origin, Vec3f d,
                                     float sample_energy, float sensor_area, const LidarRangeBins& bins, Sink& sink) {
    const LidarBeamTrace trace = trace_lidar_beam_sample(tracer, origin, d);
    if (!trace.hit) return;
    const float distance = trace.distance_m;
    if (!(distance >= bins.min_range) || !(distance <= bins.max_range)) return;
    const float fk = (distance - bins.min_range) / bins.range_resolution;
    if (!(fk < static_cast<float>(bins.num_bins))) return;
    const auto k = static_cast<std::int32_t>(fk);
    if (k < 0 || k >= bins.num_bins) return;
    const float c = std::fabs(dot(d, load_vec3(trace.closest.shading_normal)));
    if (!(c >= 1e-6f)) return;
    const float scale = sensor_area / (distance * distance) * sample_energy;
    for (std::int32_t b = 0; b < bins.num_wavelengths; ++b) {
        const float v = scale * lidar_surface_reflectance(scene, trace.closest, d, b);
        if (v > 0.0f) sink(k, b, v);
    }
}

}  // namespace orvik
