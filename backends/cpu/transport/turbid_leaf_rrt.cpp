#include "backends/cpu/transport/turbid_leaf_rrt.h"

#include "backends/cpu/runtime/run_frame.h"
#include "backends/cpu/scene/scene_shading_views.h"
#include "core/shading/scene_trace.h"
#include "core/shading/frame.h"
#include "core/shading/grey_body.h"
#include "core/shading/sampling.h"
#include "core/shading/leaf_angle.h"
#include "core/shading/light_walk.h"
#include "core/shading/material_closure.h"
#include "core/shading/repetition.h"
#include "core/device/constants.h"
#include "core/transport_failure.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

namespace orvik::embree {

namespace {

constexpr float kCutoff = 1e-6f;
constexpr float kLeafEmissivity = 0.98f;  // emissivity where an instance has none
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Returns the request's sun direction, made unit.
Vec3f leaf_sun_direction(const TurbidLeafRrtRequest& request) {
    const Vec3f sun{request.sun_dir[0], request.sun_dir[1], request.sun_dir[2]};
    return sun / length(sun);
}

// Returns the optics of the material of medium `medium` at a bare point.
LeafOptics medium_optics(const SceneTables& tables, const MaterialTablesView& materials, int32_t medium, Vec3f position,
                         int32_t instance, int32_t band, bool back_side) {
    const MediumTableView media{tables.media, tables.medium_count};
    if (medium < 0 || medium >= media.count) return LeafOptics{kNaN, kNaN, kNaN};
    const int32_t material_id = media.records[medium].material_id;
    if (material_id < 0 || material_id >= tables.material_count) return LeafOptics{kNaN, kNaN, kNaN};
    ShadingContext ctx = make_point_context(position, instance, tables.materials[material_id].closure_index);
    ctx.band = band;
    ctx.band_wavelength_nm = tables.compiled.band_wavelength(band);
    ctx.back_face = back_side ? 1 : 0;
    return evaluate_leaf_rrt_optics(tables, materials, material_id, ctx);
}

// Returns the emissivity of instance i (clamped to [0, 1]), or 0.98 when the
// request has none for it.
float instance_emissivity(const SceneTables& tables, const TurbidLeafRrtRequest& request, int32_t instance) {
    const TurbidLeafRrtRequest& r = request;
    float e = kLeafEmissivity;
    if (r.instance_emissivity != nullptr && instance >= 0 && instance < tables.instance_count) {
        e = r.instance_emissivity[instance];
    }
    return std::clamp(e, 0.0f, 1.0f);
}

// Returns the longwave radiance of instance i, or `missing` when the request
// has none for it (or, with `positive_only`, when it is not positive).
float instance_radiance(const SceneTables& tables, const TurbidLeafRrtRequest& request, int32_t instance,
                        bool positive_only, float missing) {
    const TurbidLeafRrtRequest& r = request;
    if (r.instance_lw_radiance == nullptr || instance < 0 || instance >= tables.instance_count) return missing;
    const float value = r.instance_lw_radiance[instance];
    return (positive_only && !(value > 0.0f)) ? missing : value;
}

// A surface's emissivity and grey-body radiance (W m^-2 sr^-1).
struct GreySurface {
    float emissivity = 0.0f;
    float radiance = 0.0f;
};

// Returns primitive g as a grey body, with the temperature and emissivity of
// the request when it has both tables, else the scene's temperature and
// emissivity (`fallback_emissivity` where the scene has none for g).
GreySurface primitive_grey_surface(const SceneTables& tables, const TurbidLeafRrtRequest& request, int32_t g,
                                   float fallback_emissivity) {
    const TurbidLeafRrtRequest& r = request;
    float temperature = 0.0f;
    float emissivity = fallback_emissivity;
    if (r.primitive_temperatures != nullptr && r.primitive_emissivities != nullptr && r.primitive_count >= 0) {
        if (g < 0 || g >= r.primitive_count) return GreySurface{fallback_emissivity, 0.0f};
        temperature = r.primitive_temperatures[g];
        emissivity = r.primitive_emissivities[g];
    } else {
        const std::span<const float> temperatures = std::span<const float>{
            tables.primitive_temperatures, static_cast<size_t>(tables.primitive_temperature_count)};
        const std::span<const float> emissivities = std::span<const float>{
            tables.primitive_emissivities, static_cast<size_t>(tables.primitive_emissivity_count)};
        if (g < 0 || static_cast<size_t>(g) >= temperatures.size()) return GreySurface{fallback_emissivity, 0.0f};
        temperature = temperatures[static_cast<size_t>(g)];
        if (static_cast<size_t>(g) < emissivities.size()) emissivity = emissivities[static_cast<size_t>(g)];
    }
    return GreySurface{emissivity, grey_body_radiance(emissivity, temperature)};
}

// Returns the sky radiance of band b towards the unit direction d: the
// caller's table, else its isotropic value, else the scene's own sky.
float sky_value(const SceneTables& tables, const TurbidLeafRrtRequest& request, Vec3f d, int32_t band) {
    const TurbidLeafRrtRequest& r = request;
    if (r.sky_directional_table != nullptr) {
        const SpectralParamsView table{r.sky_directional_table,
                                       static_cast<int64_t>(r.n_bands) * kSkyTableValuesPerBand};
        return static_cast<float>(lookup_sky_table(table, 0, d, band));
    }
    if (r.sky_diffuse_radiance != nullptr) return r.sky_diffuse_radiance[band];
    const EmissionSceneView emission = emission_scene_view(tables);
    return static_cast<float>(sky_radiance(emission.params, emission.sky, d, band));
}

bool triangle_back_side(const SceneTables& tables, const ClosestHit& hit, Vec3f d) {
    const std::span<const WorldTriangle> triangles{tables.triangles, static_cast<size_t>(tables.primitive_count)};
    const int32_t g = hit.global_primitive_id;
    if (g < 0 || static_cast<size_t>(g) >= triangles.size()) return hit.back_face != 0;
    const Float3& n = triangles[static_cast<size_t>(g)].normal;
    return d.x * n[0] + d.y * n[1] + d.z * n[2] > 0.0f;
}

ShadingContext hit_context(const SceneTables& tables, const ClosestHit& hit, int32_t band, bool back_side) {
    ShadingContext ctx = make_hit_context(hit, band, tables.compiled.band_wavelength(band));
    ctx.back_face = back_side ? 1 : 0;
    return ctx;
}

RegionStack regions_at_point(const MediumBoundaryScene& bounds, Vec3f origin, Vec3f d, uint32_t& status) {
    return bounds.media.count > 0 ? query_active_regions(bounds, origin, d, 0.0f, status) : RegionStack{};
}

}  // namespace

LeafOptics evaluate_leaf_rrt_optics(const SceneTables& tables, const MaterialTablesView& materials, int32_t material_id,
                                    const ShadingContext& ctx) {
    if (material_id < 0 || material_id >= tables.material_count) return LeafOptics{kNaN, kNaN, kNaN};
    const ClosureEvaluation e = evaluate_surface_closure(materials, tables.materials[material_id], ctx);
    if (!e.valid) return LeafOptics{kNaN, kNaN, kNaN};
    const float r = std::clamp(e.side_reflectance, 0.0f, 1.0f);
    const float t = std::clamp(e.transmittance, 0.0f, 1.0f - r);
    return LeafOptics{r, t, std::max(0.0f, 1.0f - r - t)};
}

namespace {

// A surface hit of the leaf transport's sun walk, with the hit record the
// surface's transmittance is read from.
struct LeafWalkHit : WalkHit {
    ClosestHit full;
};

// The tracer of the sun walk: the scene's closest hits (every surface
// counts), the regions of scenes with media.
struct LeafSunTracer {
    const SceneTables& tables;
    const EmbreeTracer& tracer;
    const MediumBoundaryScene& bounds;
    float tile_x = 0.0f;
    float tile_y = 0.0f;
    int32_t num_repetitions = 0;
    SceneHeights heights;

    LeafWalkHit closest(Vec3f origin, Vec3f direction, int32_t, uint32_t&) const {
        LeafWalkHit hit;
        hit.full = trace_closest_hit(hit_tables(tables), tracer, origin, direction, kRayStart, 1e30f, false);
        hit.hit = hit.full.hit != 0;
        hit.t = hit.full.t;
        hit.position = load_vec3(hit.full.position);
        hit.medium = hit.hit ? tracer.boundary_medium_of_material(hit.full.material_id) : -1;
        hit.key = hit.full.instance_index;
        return hit;
    }
    RegionStack regions_at(Vec3f origin, Vec3f direction, float, uint32_t& status) const {
        return regions_at_point(bounds, origin, direction, status);
    }
    bool requery_after_crossing(const LeafWalkHit&) const { return false; }
};

// Media attenuate the sun (given up below 1e-6); translucent surfaces pass
// their transmittance in the band.
struct LeafSunPolicy {
    const SceneTables& tables;
    const MaterialTablesView& materials;
    Vec3f sun;  // unit, towards the sun
    int32_t band;
    LeafSunTransmittance out;

    float extinction(const RegionStack& regions, Vec3f direction) const {
        return orvik::region_stack_extinction(regions.region_ids, regions.depth,
                                              MediumTableView{tables.media, tables.medium_count}, direction);
    }
    bool add_segment(const RegionStack&, Vec3f, float length, float extinction) {
        out.tau *= std::exp(-length * extinction);
        if (out.tau < kCutoff) out.tau = 0.0f;
        return out.tau > 0.0f;
    }
    bool pass_opaque(const LeafWalkHit& hit) {
        out.blocked = true;
        const bool back = triangle_back_side(tables, hit.full, sun);
        const float t =
            evaluate_leaf_rrt_optics(tables, materials, hit.full.material_id, hit_context(tables, hit.full, band, back))
                .transmittance;
        out.factor = t > 0.0f ? out.factor * t : 0.0f;
        if (out.factor < kCutoff) out.factor = 0.0f;
        return out.factor > 0.0f;
    }
};

}  // namespace

LeafSunTransmittance leaf_rrt_sun_transmittance(const SceneTables& tables, const EmbreeTracer& tracer,
                                                const MaterialTablesView& materials, const MediumBoundaryScene& bounds,
                                                Vec3f sun_direction, Vec3f origin, RegionStack regions, int32_t band,
                                                uint32_t& status) {
    const LeafSunTracer sun_tracer{tables,
                                   tracer,
                                   bounds,
                                   bounds.scene_x_size,
                                   bounds.scene_y_size,
                                   bounds.num_repetitions,
                                   scene_heights(bounds)};
    LeafSunPolicy policy{tables, materials, sun_direction, band, {}};
    switch (walk_to_light(sun_tracer, policy, origin, sun_direction, regions, status)) {
        case LightWalkEnd::escaped:
        case LightWalkEnd::stopped: break;
        case LightWalkEnd::unbounded: policy.out.tau = 0.0f; break;
        default:
            policy.out.tau = 0.0f;
            policy.out.factor = 0.0f;
            break;
    }
    return policy.out;
}

float trace_leaf_rrt_ray(const SceneTables& tables, const EmbreeTracer& tracer, const MaterialTablesView& materials,
                         const MediumBoundaryScene& bounds, const TurbidLeafRrtRequest& request, Vec3f origin,
                         Vec3f direction, RegionStack regions, int32_t band, Pcg32& rng, uint32_t& status) {
    const TurbidLeafRrtRequest& r = request;
    const Vec3f sun = leaf_sun_direction(request);
    float result = 0.0f;
    int32_t interactions = 0;
    int32_t wraps = 0;
    Vec3f o = origin;
    Vec3f d = direction;
    while (interactions < r.max_depth) {
        // The next event along the ray.
        const ClosestHit hit = trace_closest_hit(hit_tables(tables), tracer, o, d, kRayStart, 1e30f, false);
        const Interaction event = find_next_interaction(bounds, hit, o, d, regions, wraps, rng, status);
        if (status != 0) return result;
        if (event.kind == kInteractionTileWall) {
            o = wrap_into_tile(o + d * event.wall_distance, d, event.wall_axis, bounds.scene_x_size,
                               bounds.scene_y_size) +
                d * kRayStepOff;
            ++wraps;
            regions = regions_at_point(bounds, o, d, status);
            if (status != 0) return result;
            continue;
        }
        if (event.kind == kInteractionNone) return result + sky_value(tables, request, d, band);
        ++interactions;
        if (event.kind == kInteractionMediumBoundary) {
            if (!apply_crossing(regions, event.medium, event.key)) return result;
            o = event.position + d * kRayStepOff;
            continue;
        }
        // Optics (or emission) of the leaf or surface met, normal turned to the ray.
        LeafOptics optics;
        Vec3f n_e;
        if (event.kind == kInteractionMediumCollision) {
            const MediumTableView& media = bounds.media;
            if (event.medium >= 0 && event.medium < media.count) {
                n_e = sample_projected_leaf_normal(media.records[event.medium], d, rng).facing;
            } else {
                n_e = dot(d, Vec3f{0.0f, 0.0f, 1.0f}) > 0.0f ? Vec3f{0.0f, 0.0f, -1.0f} : Vec3f{0.0f, 0.0f, 1.0f};
            }
            if (r.thermal_mode) {
                const float e = instance_emissivity(tables, request, event.key);
                result += instance_radiance(tables, request, event.key, false, 0.0f);
                optics = LeafOptics{1.0f - e, 0.0f, e};
            } else {
                optics = medium_optics(tables, materials, event.medium, event.position, event.key, band, false);
            }
        } else {
            const bool back = triangle_back_side(tables, hit, d);
            n_e = load_vec3(hit.geometric_normal);  // already faces against the ray
            if (r.thermal_mode) {
                // A surface reflects what it does not emit: by its instance's
                // emissivity where the instance radiates, else by its primitive's.
                float e = instance_emissivity(tables, request, hit.instance_index);
                const float emitted = instance_radiance(tables, request, hit.instance_index, true, -1.0f);
                if (emitted >= 0.0f) {
                    result += emitted;
                } else {
                    const GreySurface surface = primitive_grey_surface(tables, request, hit.global_primitive_id, e);
                    result += surface.radiance;
                    e = std::clamp(surface.emissivity, 0.0f, 1.0f);
                }
                optics = LeafOptics{1.0f - e, 0.0f, e};
            } else {
                optics =
                    evaluate_leaf_rrt_optics(tables, materials, hit.material_id, hit_context(tables, hit, band, back));
            }
        }
        // The sun at the event.
        if (r.sun_irradiance != nullptr && r.sun_irradiance[band] > 0.0f) {
            const float c = dot(n_e, sun);
            if (c != 0.0f) {
                const float chosen = c >= 0.0f ? optics.reflectance : optics.transmittance;
                if (chosen > 0.0f) {
                    const LeafSunTransmittance s =
                        leaf_rrt_sun_transmittance(tables, tracer, materials, bounds, sun,
                                                   event.position + sun * kRayStepOff, regions, band, status);
                    if (status != 0) return result;
                    result += chosen * kInvPiF * r.sun_irradiance[band] * std::fabs(c) * s.tau * s.factor;
                }
            }
        }
        // Absorbed, reflected or transmitted by one draw.
        const float u = rng.next_float();
        if (optics.absorptance > u) return result;
        d = draw_cosine_direction(u < optics.reflectance + optics.absorptance ? n_e : -n_e, rng);
        o = event.position + d * kRayStepOff;
    }
    return result;
}

TurbidLeafRrtResult run_turbid_leaf_rrt(const TurbidLeafRrtRequest& request, const SceneTables& tables,
                                        const EmbreeTracer& tracer) {
    TurbidLeafRrtResult result;
    const int32_t n = std::max(request.n, 0);
    const int32_t bands = std::max(request.n_bands, 0);
    const size_t per_band = static_cast<size_t>(n) * static_cast<size_t>(bands);
    result.top.assign(per_band, 0.0f);
    result.bottom.assign(per_band, 0.0f);
    result.direct_top.assign(per_band, 0.0f);
    result.direct_bottom.assign(per_band, 0.0f);
    result.sunlit_probability.assign(static_cast<size_t>(n), 0.0f);
    if (n < 1 || bands < 1) return result;

    const Vec3f sun_direction = leaf_sun_direction(request);
    const MaterialTablesView materials = material_tables_view(tables);
    const MediumBoundaryScene bounds = medium_boundary_scene(tables, tracer.scene);

    // The sunlit probability comes from the first band the sun lights: a
    // dark band 0 would otherwise leave every sample shaded while its other
    // bands still hold the sun.
    int32_t probability_band = -1;
    for (int32_t b = 0; b < bands && probability_band < 0 && request.sun_irradiance != nullptr; ++b) {
        if (request.sun_irradiance[b] > 0.0f) probability_band = b;
    }

    const uint64_t x = ((request.seed >> 32) ^ request.seed) & 0x7FFFFFFFULL;
    const int32_t rays = request.rays_per_sample;
    const float ray_weight = kPiF / static_cast<float>(rays);

    const auto trace_sample = [&](int32_t s, uint32_t& status) {
        const auto su = static_cast<size_t>(s);
        const Vec3f p = load_vec3(request.positions + 3 * su);
        const Vec3f n_leaf = normalize(load_vec3(request.normals + 3 * su));
        const int32_t m = request.medium_ids[s];
        const int32_t instance = request.instance_ids != nullptr ? request.instance_ids[s] : -1;
        // The regions that enclose the sample.
        RegionStack start;
        if (request.active_medium_offsets != nullptr) {
            const int32_t first = request.active_medium_offsets[s];
            const int32_t last = std::min(request.active_medium_offsets[s + 1], first + medium::kRegionStackCapacity);
            for (int32_t k = first; k < last; ++k) {
                start.region_ids[start.depth] = request.active_medium_ids[k];
                start.keys[start.depth] = request.active_instance_ids[k];
                ++start.depth;
            }
        }
        if (start.depth == 0 && m >= 0) {
            start.region_ids[0] = m;
            start.keys[0] = instance;
            start.depth = 1;
        }
        for (int32_t b = 0; b < bands; ++b) {
            const size_t at = static_cast<size_t>(b) * static_cast<size_t>(n) + su;
            const LeafOptics front =
                m >= 0 ? medium_optics(tables, materials, m, p, instance, b, false) : LeafOptics{0, 0, 1};
            const LeafOptics back =
                m >= 0 ? medium_optics(tables, materials, m, p, instance, b, true) : LeafOptics{0, 0, 1};
            for (int32_t j = 0; j < rays && status == 0; ++j) {
                if (j % 256 == 255 && run_stop_requested()) return;
                Pcg32 rng = sample_stream(su, static_cast<uint64_t>(b) * 9176ULL + static_cast<uint64_t>(j),
                                          x * 7919ULL + 17ULL);
                const Vec3f up = draw_cosine_direction(n_leaf, rng);
                result.top[at] += trace_leaf_rrt_ray(tables, tracer, materials, bounds, request, p + up * kRayStepOff,
                                                     up, start, b, rng, status) *
                                  ray_weight * front.absorptance;
                const Vec3f down = draw_cosine_direction(-n_leaf, rng);
                result.bottom[at] += trace_leaf_rrt_ray(tables, tracer, materials, bounds, request,
                                                        p + down * kRayStepOff, down, start, b, rng, status) *
                                     ray_weight * back.absorptance;
                // The sun once per sample and band.
                if (j != 0 || request.sun_irradiance == nullptr || !(request.sun_irradiance[b] > 0.0f)) continue;
                const LeafSunTransmittance t =
                    leaf_rrt_sun_transmittance(tables, tracer, materials, bounds, sun_direction,
                                               p + sun_direction * kRayStepOff, start, b, status);
                const float c = dot(n_leaf, sun_direction);
                const float e = std::fabs(c) * request.sun_irradiance[b] * t.factor;
                if (c >= 0.0f) {
                    result.top[at] += e * t.tau * front.absorptance;
                    if (!t.blocked) result.direct_top[at] += e * front.absorptance;
                } else {
                    result.bottom[at] += e * t.tau * back.absorptance;
                    if (!t.blocked) result.direct_bottom[at] += e * back.absorptance;
                }
                if (b == probability_band) result.sunlit_probability[su] = t.blocked ? 0.0f : t.tau;
            }
        }
    };

    // Each sample belongs to the worker that claims it, which alone writes
    // its elements; a region query's capacity failure stops every worker.
    RunPlan run;
    run.items = n;
    run.stage_items = n;
    run.workers = run_worker_count(0, n);
    run.deal = ItemDeal::claimed;
    run.block = claimed_float_block(n, run.workers);
    const uint32_t failure = run_frame(run, [&](unsigned, int64_t s) {
        uint32_t status = 0;
        trace_sample(static_cast<int32_t>(s), status);
        return status;
    });
    result.native_error_flags = transport_failure_flags(failure);
    if (result.native_error_flags != 0) {
        for (auto* v :
             {&result.top, &result.bottom, &result.direct_top, &result.direct_bottom, &result.sunlit_probability}) {
            std::fill(v->begin(), v->end(), 0.0f);
        }
    }
    return result;
}

}  // namespace orvik::embree
