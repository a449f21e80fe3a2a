// One backward path sample of one pixel in a scene of meshes: camera ray,
// surface interactions with the registered Surface models, direct sunlight
// at every hit (optical mode) or the hit's thermal or SIF emission (thermal
// and SIF-only modes), tile wraps of a repetitive scene, and the sky or sun
// where the path escapes. The CPU backend runs it over Embree, the OptiX ray
// generations over their traces (see backward_events.h for the tracer and
// the spectra it takes).
//
// A classic unidirectional path tracer with next-event estimation towards the
// sun only (the sky is found by escaping paths), after Kajiya (1986). Every
// band is carried by the same path, so its throughput is a vector.
#pragma once

#include <cmath>
#include <cstdint>

#include "core/transport/backward_events.h"

namespace orvik {

// Traces sample `pass` of pixel (x, y) into `sample` and writes the pixel
// index y x width + x. Returns false, tracing nothing, when the sensor type
// has no camera model. Radiance in the unit of the scene's sun irradiance
// per steradian.
template <class Tracer, class Spectrum>
ORVIK_HD bool trace_backward_sample_mesh(const BackwardSceneView& view, const Tracer& tracer, int32_t x, int32_t y,
                                         int32_t pass, int32_t bands, int32_t max_depth, int32_t rr_depth,
                                         Spectrum& sample, uint64_t& pixel) {
    const SpectralParamsView& params = view.materials.params;
    const Vec3f s = view.sun_direction;

    // Seeding, camera ray, footprint rays, terrain following, spectra,
    // radiometer direction and repetitive entry.
    BackwardSampleStart start = start_backward_sample(view, tracer, x, y, pass, bands, sample);
    if (!start.valid) return false;
    pixel = start.pixel;
    Pcg32& rng = start.rng;
    const RayDifferential& differential = start.differential;
    Vec3f o = start.origin;
    Vec3f d = start.direction;

    int32_t depth = 0;
    int32_t hits = 0;
    int32_t wraps = 0;
    const bool optical = view.mode == EmissionMode::optical;
    while (depth < max_depth) {
        ClosestHit hit = tracer.closest(o, d, kRayStart, backward::kRayEnd);
        if (!hit.hit) {
            // Tile wrap: re-enter through the opposite wall. The camera ray
            // crosses the periodic scene whatever the count (up to
            // light_wrap_limit), and one that bound stops inside the scene
            // sees no sky; from its first hit on the scene's count bounds
            // the path, which it ends as escaped, as the photons count
            // the power it stops.
            if (view.repetitive()) {
                const int32_t limit =
                    hits == 0 ? light_wrap_limit(view.num_repetitions, view.heights) : view.num_repetitions;
                const WallDistance wall = next_wrap_wall(o, d, view.tile_x, view.tile_y, view.heights, wraps, limit);
                if (wall.axis != -1) {
                    o = wrap_into_tile(o + wall.distance * d, d, wall.axis, view.tile_x, view.tile_y);
                    ++wraps;
                    continue;
                }
                if (hits == 0 && wraps_stopped(o, d, view.tile_x, view.tile_y, view.heights, wraps, limit)) break;
            }
            // Escape: the sun disk seen directly, else the sky.
            for (int32_t j = 0; j < bands; ++j) {
                sample.add(j, escape_radiance(view, d, depth, j) * sample.throughput(j), kEventEnvironment, hits);
            }
            break;
        }

        // The hit, with its footprint at the first one.
        ++hits;
        if (hits == 1) {
            apply_first_hit_footprint(differential, hit);
            wraps = 0;
        }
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
        add_hit_fluorescence(view, hit, site, bands, hits, sample);
        add_hit_thermal_emission(view, tracer, material, hit, site, bands, hits, sample);

        // Direct sunlight.
        const float ns = dot(n, s);
        if (optical && field) {
            const bool transmitter =
                builtin_surface_model(material.surface_model_id) == kSurfaceModelDiffuseTransmitter;
            if (transmitter ? ns != 0.0f : ns > 0.0f) {
                const Vec3f shadow_origin = offset_ray_origin(hit.position, hit.geometric_normal, s);
                const bool blocked = tracer.occluded(shadow_origin, s, backward::kShadowEnd);
                if (!blocked) {
                    const Vec3f ls = frame.to_local(s);
                    const double cosine = std::fabs(ns);
                    for (int32_t j = 0; j < bands; ++j) {
                        const double f = evaluate_field_surface(view.materials, material, j, wo, ls, hit.back_face,
                                                                false, site, true);
                        const double e = params.band_value(view.sun_spectral_offset, j);
                        sample.add(j, e * f * sample.throughput(j) * cosine, kEventSurface, hits);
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
    return true;
}

}  // namespace orvik
