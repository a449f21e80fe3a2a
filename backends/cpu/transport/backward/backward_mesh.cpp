#include "backends/cpu/transport/backward/backward_mesh.h"

#include "backends/cpu/transport/backward/backward_events.h"

#include "backends/cpu/scene/scene_shading_views.h"
#include "backends/cpu/scene/scene_trace.h"
#include "backends/cpu/shading/camera.h"
#include "backends/cpu/shading/field_surface.h"
#include "backends/cpu/shading/frame.h"
#include "backends/cpu/shading/pcg32.h"
#include "backends/cpu/shading/radiometer.h"
#include "backends/cpu/shading/repetition.h"
#include "backends/cpu/shading/shading_context.h"
#include "backends/cpu/shading/surface_lobes.h"
#include "core/device/constants.h"
#include "core/device/planck.h"
#include "core/device/ray_offset.h"

#include <algorithm>
#include <cmath>

namespace orvik::embree {

namespace {

constexpr float kRayEnd = 1e30f;
constexpr float kShadowEnd = 1e16f;

}  // namespace

BackwardMeshScene make_backward_mesh_scene(const SceneTables& t, const EmbreeTracer& tracer, bool footprint) {
    BackwardMeshScene view;
    view.tracer = tracer;
    view.hits = hit_tables(t);
    view.occlusion.scene = tracer.scene;
    view.occlusion.num_repetitions = t.repetition.num_repetitions;
    view.occlusion.scene_x_size = t.repetition.scene_x_size;
    view.occlusion.scene_y_size = t.repetition.scene_y_size;
    view.occlusion.heights = tracer.heights();
    view.sensor = t.sensor;
    const Vec3f sun = load_vec3(t.emitter.direction);
    const float sun_length = length(sun);
    // A sun that was never given a direction lights nothing.
    view.sun_direction = sun_length > 0.0f && std::isfinite(sun_length) ? sun / sun_length : Vec3f{};
    view.sun_spectral_offset = t.emitter.spectral_offset;
    view.sky.isotropic_offset = t.sky.isotropic_offset;
    view.sky.directional_offset = t.sky.directional_offset;
    view.sky.hosek_wilkie_offset = t.sky.hosek_wilkie_offset;
    view.sky.hosek_wilkie_sun = Vec3f{t.sky.hw_sun_direction[0], t.sky.hw_sun_direction[1], t.sky.hw_sun_direction[2]};
    view.materials = material_tables_view(t);
    view.fluorescence = fluorescence_inputs_view(t);
    view.mode = t.emission_mode;
    view.primitive_temperatures = {t.primitive_temperatures, static_cast<size_t>(t.primitive_temperature_count)};
    view.primitive_emissivities = {t.primitive_emissivities, static_cast<size_t>(t.primitive_emissivity_count)};
    view.material_list = t.materials;
    view.material_count = t.material_count;
    view.num_repetitions = t.repetition.num_repetitions;
    view.tile_x = t.repetition.scene_x_size;
    view.tile_y = t.repetition.scene_y_size;
    view.top_height = t.bounds_max[2];
    view.heights = scene_heights(t);
    view.terrain_following = t.terrain_following;
    view.footprint = footprint;
    return view;
}

void trace_backward_pixel_mesh(const BackwardMeshScene& view, int32_t x, int32_t y, int32_t pass, ImageTally& image,
                               int32_t bands, int32_t max_depth, int32_t rr_depth,
                               const OpticalOutputSelection& outputs, SampleTally& sample) {
    const SpectralParamsView& params = view.materials.params;
    const Vec3f s = view.sun_direction;

    // Seeding, camera ray, footprint rays, terrain following, tally,
    // radiometer direction and repetitive entry.
    BackwardSampleStart start = start_backward_sample(view, x, y, pass, bands, outputs, sample);
    if (!start.valid) return;
    const uint64_t pixel = start.pixel;
    Pcg32& rng = start.rng;
    const RayDifferential& differential = start.differential;
    Vec3f o = start.origin;
    Vec3f d = start.direction;

    int32_t depth = 0;
    int32_t hits = 0;
    int32_t wraps = 0;
    const bool optical = view.mode == EmissionMode::optical;
    while (depth < max_depth) {
        ClosestHit hit = trace_closest_hit(view.hits, view.tracer, o, d, kRayStart, kRayEnd, false);
        if (!hit.hit) {
            // Tile wrap: re-enter through the opposite wall.
            if (view.repetitive()) {
                const WallDistance wall =
                    next_wrap_wall(o, d, view.tile_x, view.tile_y, view.heights, wraps, view.num_repetitions);
                if (wall.axis != -1) {
                    o = wrap_into_tile(o + wall.distance * d, d, wall.axis, view.tile_x, view.tile_y);
                    ++wraps;
                    continue;
                }
            }
            // Escape: the sun disk seen directly, else the sky.
            for (int32_t j = 0; j < bands; ++j) {
                sample.add(j, escape_radiance(view, d, depth, j) * sample.throughput[static_cast<size_t>(j)],
                           kEventEnvironment, hits, outputs);
            }
            break;
        }

        // The hit, with its footprint at the first one.
        ++hits;
        if (hits == 1) apply_first_hit_footprint(differential, hit);
        const bool known_material = hit.material_id >= 0 && hit.material_id < view.material_count;
        if (!known_material) break;  // nothing to shade: the path ends black
        const SceneMaterial& material = view.material_list[hit.material_id];
        const bool field = is_field_surface(material);

        // Local frame of the shading normal (which faces the ray).
        const Vec3f n = load_vec3(hit.shading_normal);
        const ShadingFrame frame = make_frame(n);
        const Vec3f wo = frame.to_local(-d);
        const ShadingContext site = make_hit_context(hit, 0, view.materials.band_wavelength(0));

        // Fluorescence (SIF-only mode) and thermal emission of the hit.
        add_hit_fluorescence(view, hit, site, bands, hits, outputs, sample);
        add_hit_thermal_emission(view, view.occlusion, material, hit, site, bands, hits, outputs, sample);

        // Direct sunlight.
        const float ns = dot(n, s);
        if (optical && field) {
            const bool transmitter =
                builtin_surface_model(material.surface_model_id) == kSurfaceModelDiffuseTransmitter;
            if (transmitter ? ns != 0.0f : ns > 0.0f) {
                const Vec3f shadow_origin = offset_ray_origin(hit.position, hit.geometric_normal, s);
                const bool blocked = occluded_repetitive(view.occlusion, shadow_origin, s, kShadowEnd);
                if (!blocked) {
                    const Vec3f ls = frame.to_local(s);
                    const double cosine = std::fabs(ns);
                    for (int32_t j = 0; j < bands; ++j) {
                        const double f = evaluate_field_surface(view.materials, material, j, wo, ls, hit.back_face,
                                                                false, site, true);
                        const double e = params.band_value(view.sun_spectral_offset, j);
                        sample.add(j, e * f * sample.throughput[static_cast<size_t>(j)] * cosine, kEventSurface, hits,
                                   outputs);
                    }
                }
            }
        }

        // Scattering direction, throughput and Russian roulette.
        Vec3f wi;
        if (!scatter_at_surface(view, material, site, true, hit.back_face, wo, bands, depth, rr_depth, rng, sample,
                                wi)) {
            break;
        }

        // Continue from the hit.
        d = normalize(frame.to_world(wi));
        o = offset_ray_origin(hit.position, hit.geometric_normal, d);
        ++depth;
    }

    // The sample joins its pixel however the path ended.
    image.accumulate(pixel, bands, sample, outputs);
}

}  // namespace orvik::embree
