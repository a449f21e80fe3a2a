/*
 * Carries a backward path through its events: the start at the camera, the emission found at a
 * hit, the radiance found on escape and the scattering step between hits. A SampleTally links
 * them: the start resets its throughput, scattering scales it band by band, and the emission
 * functions add their radiance multiplied by its current value. Emission at a hit must therefore
 * be added before the scattering step at that hit changes the throughput. The emission mode of the
 * view decides which of the sources contribute.
 */
#include "backends/cpu/transport/backward/backward_events.h"
#include "backends/cpu/scene/scene_trace.h"

#include "backends/cpu/shading/camera.h"
#include "backends/cpu/shading/field_surface.h"
#include "backends/cpu/shading/radiometer.h"
#include "backends/cpu/shading/repetition.h"
#include "backends/cpu/shading/surface_lobes.h"
#include "backends/cpu/shading/surface_scatter.h"
#include "core/device/constants.h"
#include "core/device/planck.h"
#include "core/device/ray_offset.h"

#include <algorithm>
#include <cmath>

namespace orvik::embree {

namespace {

constexpr float kRayEnd = 1e30f;
constexpr float kShadowEnd = 1e16f;
// Distance by which a terrain-following ray is pulled back from its target along the view
// direction, so that it starts far outside the surface it aims at.
constexpr float kTerrainBackOffset = 100000.0f;
constexpr double kExtinguished = 1e-6;
// Cosine of the sun disk's half-angle and its solid angle (sr): a camera ray
// inside the disk sees the sun's irradiance spread over the disk.
constexpr float kSunDiskCos = 0.99998897f;
constexpr double kSunDiskSolidAngle = 6.794e-5;
// Share of a radiometer's view of the sun disk that the mixture sampler
// gives to the disk.
constexpr double kRadiometerSunWeight = 0.9806097;

}  // namespace

// The jitter and the radiometer draw consume one random stream in a fixed order, and the advanced
// stream is returned for the rest of the path. Adding or moving a draw changes the samples that
// follow it.
BackwardSampleStart start_backward_sample(const BackwardMeshScene& view, int32_t x, int32_t y, int32_t pass,
                                          int32_t bands, const OpticalOutputSelection& outputs, SampleTally& sample) {
    const SensorDescription& sensor = view.sensor;
    BackwardSampleStart start;
    // Both factors are widened before the multiplication so that large images do not overflow 32
    // bits. With width 4000, pixel (5, 2) gets index 8005.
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
        // Signed distance along d to the plane z = 0. From o.z = 100 with d.z = -0.5 it is 200;
        // d.z = 0 gives an infinity or a NaN, which the test below rejects.
        const float r = -o.z / d.z;
        // A horizontal view never meets z = 0: nothing to follow.
        if (std::isfinite(r)) {
            // q lies over the z = 0 crossing but keeps the camera's height, so the downward probe
            // starts at camera level.
            const Vec3f q{o.x + r * d.x, o.y + r * d.y, o.z};
            const ClosestHit below =
                trace_closest_hit(view.hits, view.tracer, q, Vec3f{0.0f, 0.0f, -1.0f}, kRayStart, kRayEnd, false);
            // o.z - below.t is the terrain height under q: a camera at 100 with a probe distance
            // of 70 aims at height 30. If the probe finds nothing, the camera ray stays as it was.
            if (below.hit) o = Vec3f{q.x, q.y, o.z - below.t} - kTerrainBackOffset * d;
        }
    }

    // Sample tally and the radiometer's direction.
    sample.reset(bands, outputs);
    const float weight = sample_radiometer_direction(sensor, view.sun_direction, start.rng, d);
    // The reset has already set the throughput to 1, so only another weight needs writing.
    if (weight != 1.0f) std::fill(sample.throughput.begin(), sample.throughput.end(), static_cast<double>(weight));

    // Repetitive entry.
    start.origin = enter_repetitive_tile(o, d, view.num_repetitions, view.tile_x, view.tile_y, view.top_height);
    start.direction = d;
    return start;
}

void apply_first_hit_footprint(const RayDifferential& differential, ClosestHit& hit) {
    if (!differential.valid) return;
    const SurfaceFootprint fp = project_ray_differentials(
        differential, load_vec3(hit.position), load_vec3(hit.geometric_normal), load_vec3(hit.du), load_vec3(hit.dv));
    if (!fp.valid) return;
    // From here du and dv change meaning. The projection above read them as surface derivatives;
    // now du holds the change of (u, v) per pixel step in x and dv the change per step in y.
    // Applying the function twice to one hit would project the wrong vectors.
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

// The type alone is not enough: the model id must also map to a built-in model, otherwise
// scatter_at_surface evaluates the material as zero.
bool is_field_surface(const SceneMaterial& m) {
    return m.type == kMaterialRegisteredSurface && builtin_surface_model(m.surface_model_id) != kSurfaceModelNone;
}

void add_hit_fluorescence(const BackwardMeshScene& view, const ClosestHit& hit, const ShadingContext& site,
                          int32_t bands, int32_t order, const OpticalOutputSelection& outputs, SampleTally& sample) {
    // The band counts must match because index j addresses both the SIF spectra and the image's
    // bands.
    if (view.mode != EmissionMode::sif_only || bands != view.fluorescence.sif_bands || hit.global_primitive_id < 0) {
        return;
    }
    for (int32_t j = 0; j < bands; ++j) {
        const FluorescenceSample f = primitive_fluorescence(view.materials, view.fluorescence,
                                                            band_context(view.materials, site, j, hit.back_face));
        if (f.valid) sample.add(j, f.value * sample.throughput[static_cast<size_t>(j)], kEventEmission, order, outputs);
    }
}

void add_hit_thermal_emission(const BackwardMeshScene& view, const MediumBoundaryScene& occlusion,
                              const SceneMaterial& material, const ClosestHit& hit, const ShadingContext& site,
                              int32_t bands, int32_t order, const OpticalOutputSelection& outputs,
                              SampleTally& sample) {
    if (view.mode != EmissionMode::thermal) return;
    // Band 0 alone settles the temperature for the whole hit, so at most one shadow ray is traced
    // however many bands there are. If band 0 is not valid, no band emits.
    const ThermalEvaluation base =
        evaluate_thermal_material(view.materials, material, band_context(view.materials, site, 0, hit.back_face));
    if (!base.valid) return;
    const auto gid = static_cast<size_t>(hit.global_primitive_id);
    const bool has_gid = hit.global_primitive_id >= 0;
    float temperature_k = base.temperature[0];
    // A negative id turns into a huge value in the unsigned cast, so has_gid has to be tested
    // before gid is used.
    if (has_gid && gid < view.primitive_temperatures.size()) {
        temperature_k = view.primitive_temperatures[gid];
    } else if (base.three_temperature) {
        const float s[3] = {view.sun_direction.x, view.sun_direction.y, view.sun_direction.z};
        float origin[3];
        // The shadow ray starts off the surface, so that it does not hit the face it leaves.
        offset_ray_origin(hit.position, hit.geometric_normal, s, origin);
        const bool shaded = occluded_repetitive(occlusion, load_vec3(origin), view.sun_direction, kShadowEnd);
        // Entry 0 is the single temperature, 1 the sunlit one and 2 the shaded one.
        temperature_k = shaded ? base.temperature[2] : base.temperature[1];
    }
    // Written as a negated comparison so that a NaN temperature is rejected along with zero and
    // negative ones.
    if (!(temperature_k > 0.0f)) return;
    for (int32_t j = 0; j < bands; ++j) {
        const ShadingContext ctx = band_context(view.materials, site, j, hit.back_face);
        const ThermalEvaluation t = evaluate_thermal_material(view.materials, material, ctx);
        // A band without a valid evaluation is skipped even when the primitive has its own
        // emissivity; the other bands still emit.
        if (!t.valid) continue;
        const float emissivity =
            has_gid && gid < view.primitive_emissivities.size() ? view.primitive_emissivities[gid] : t.emissivity;
        const double radiance = planck_radiance(ctx.band_wavelength_nm, temperature_k);
        sample.add(j, radiance * emissivity * sample.throughput[static_cast<size_t>(j)], kEventEmission, order,
                   outputs);
    }
}

double escape_radiance(const BackwardMeshScene& view, Vec3f d, int32_t depth, int32_t band) {
    // The dot product is a cosine only if both vectors have unit length. Past depth 0, a direction
    // inside the disk gets the sky's radiance instead.
    const bool sees_sun = depth == 0 && view.mode == EmissionMode::optical && dot(d, view.sun_direction) >= kSunDiskCos;
    if (sees_sun) {
        const double k = view.sensor.type == kCameraRadiometerCone ? kRadiometerSunWeight : 1.0;
        // The disk replaces the sky and is not added to it. A band value of 1 gives 1 / 6.794e-5,
        // about 14719 per sr, or about 14433 for the radiometer cone.
        return k * view.materials.params.band_value(view.sun_spectral_offset, band) / kSunDiskSolidAngle;
    }
    if (view.mode == EmissionMode::sif_only) return 0.0;
    return sky_radiance(view.materials.params, view.sky, d, band);
}

bool scatter_at_surface(const BackwardMeshScene& view, const SceneMaterial& material, const ShadingContext& site,
                        bool has_hit, uint8_t side, Vec3f wo, int32_t bands, int32_t depth, int32_t rr_depth,
                        Pcg32& rng, SampleTally& sample, Vec3f& wi) {
    const bool thermal = view.mode == EmissionMode::thermal;
    const bool field = is_field_surface(material);
    // The site holds pointers to the caller's objects and the lambda below captures by reference,
    // so neither may outlive this call.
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
    return scatter_step(at, value, sample.throughput.data(), bands, kExtinguished, depth, rr_depth, rng, wi);
}

}  // namespace orvik::embree
