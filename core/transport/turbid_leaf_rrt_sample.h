// The Turbid leaf reverse transfer, written once for every tracer: the
// radiation absorbed by the two faces of a virtual leaf placed inside
// optical turbid media, per band, with the direct sun on each face and the
// probability that the leaf is sunlit. The CPU backend runs it over Embree,
// the OptiX ray generation over its traces; both draw ray j of band b of
// sample s from sample_stream(s, b x 9176 + j, x x 7919 + 17), x the low 31
// bits of (seed >> 32) ^ seed.
//
// From each sample, cosine-weighted rays are followed backwards as analog
// random walks: free-path collisions with the statistical leaves of the
// media, reflection, transmission or absorption at leaves and surfaces by
// one uniform draw, wraps over the repetitive tile (up to light_wrap_limit
// walls between two events), the sun at every event
// and the sky where a ray escapes; in thermal mode leaves and surfaces emit
// and absorb by their emissivities instead.
//
// Tracer: ClosestHit closest(Vec3f o, Vec3f d, float tmin, float tmax) const;
// Media:  what next_medium_interaction reads (boundary_medium(hit, status),
//         table(), heights(), tile_x(), tile_y(), num_repetitions()) and
//         medium::RegionStack regions_at(Vec3f o, Vec3f d, uint32_t& status) const;
//         the regions enclosing o, queried from distance 0
// Geometry: bool back_side(const ClosestHit& hit, Vec3f d) const;
//         whether d meets the side the hit triangle's normal points to
// The region queries, and a crossing into more regions than the stack
// holds, set failure bits (core/transport_failure.h) in the status word; the
// ray then ends with what it gathered so far, which the caller discards.
#pragma once

#include <cmath>
#include <cstdint>

#include "core/shading/coincident_boundaries.h"
#include "core/shading/grey_body.h"
#include "core/shading/leaf_angle.h"
#include "core/shading/light_walk.h"
#include "core/shading/material_closure.h"
#include "core/shading/material_tables.h"
#include "core/shading/next_interaction.h"
#include "core/shading/pcg32.h"
#include "core/shading/repetition.h"
#include "core/shading/sampling.h"
#include "core/shading/shading_context.h"
#include "core/shading/sky.h"
#include "core/device/constants.h"
#include "core/device/host_device.h"
#include "core/device/region_stack.h"
#include "core/device/vec3.h"
#include "core/ray_query.h"
#include "core/scene/material.h"
#include "core/transport_failure.h"

namespace orvik {

// Reflectance, transmittance and absorptance of a face (dimensionless).
struct LeafOptics {
    float reflectance = 0.0f;
    float transmittance = 0.0f;
    float absorptance = 0.0f;
};

// The sun seen from a point: medium transmittance `tau`, the product of the
// transmittances of the surfaces crossed `factor`, and whether a surface
// stands in the way.
struct LeafSunTransmittance {
    float tau = 1.0f;
    float factor = 1.0f;
    bool blocked = false;
};

// What the transfer reads of the scene besides its geometry and media.
struct LeafRrtScene {
    const SceneMaterial* materials = nullptr;
    int32_t material_count = 0;
    MaterialTablesView shading;  // as the shading library reads the tables
    SpectralParamsView params;   // the scene's sky where the caller gives none
    SkyView sky;
    int32_t instance_count = 0;  // bounds the per-instance arrays
    // Per-primitive temperatures (K) and emissivities by global primitive
    // id; null when not given.
    const float* primitive_temperatures = nullptr;
    int64_t primitive_temperature_count = 0;
    const float* primitive_emissivities = nullptr;
    int64_t primitive_emissivity_count = 0;
};

// The caller's spectra and thermal inputs of one run; per-band arrays hold
// n_bands values, per-instance ones one value per scene instance.
struct LeafRrtInputs {
    int32_t n_bands = 0;
    int32_t max_depth = 0;                         // most events of one ray
    Vec3f sun{0.0f, 0.0f, 1.0f};                   // unit, towards the sun
    const float* sun_irradiance = nullptr;         // W m^-2 normal to the sun; null: no sun
    const float* sky_diffuse_radiance = nullptr;   // W m^-2 sr^-1; null: the scene's sky
    const float* sky_directional_table = nullptr;  // n_bands x 16 x 32, W m^-2 sr^-1, wins over both
    bool thermal_mode = false;
    const float* instance_lw_radiance = nullptr;  // W m^-2 sr^-1
    const float* instance_emissivity = nullptr;
};

// A leaf sample: where it is, its upper face's unit normal, its medium and
// instance (-1: none) and the regions that enclose it.
struct LeafRrtSample {
    Vec3f position;
    Vec3f normal;
    int32_t medium = -1;
    int32_t instance = -1;
    medium::RegionStack start;
};

// The arrays a run's samples are read from (n x 3, n, n + 1 and the active
// pairs); instance ids and active offsets may be null.
struct LeafRrtSampleArrays {
    const float* positions = nullptr;
    const float* normals = nullptr;
    const int32_t* medium_ids = nullptr;
    const int32_t* instance_ids = nullptr;
    const int32_t* active_offsets = nullptr;
    const int32_t* active_medium_ids = nullptr;
    const int32_t* active_instance_ids = nullptr;
};

// The outputs of one sample and band, in the order a ray adds to them.
enum LeafRrtOutput : int { kLeafTop, kLeafBottom, kLeafDirectTop, kLeafDirectBottom };

namespace leaf_rrt_detail {

inline constexpr float kCutoff = 1e-6f;
inline constexpr float kLeafEmissivity = 0.98f;  // emissivity where an instance has none

ORVIK_HD inline float no_value() { return NAN; }

// std::clamp and std::max as the host computes them, NaN included.
ORVIK_HD inline float clamp_to(float v, float lo, float hi) { return v < lo ? lo : (hi < v ? hi : v); }
ORVIK_HD inline float at_least(float lo, float v) { return lo < v ? v : lo; }

// Returns the emissivity of an instance (clamped to [0, 1]), or 0.98 when
// the caller has none for it.
ORVIK_HD inline float instance_emissivity(const LeafRrtScene& scene, const LeafRrtInputs& in, int32_t instance) {
    float e = kLeafEmissivity;
    if (in.instance_emissivity != nullptr && instance >= 0 && instance < scene.instance_count) {
        e = in.instance_emissivity[instance];
    }
    return clamp_to(e, 0.0f, 1.0f);
}

// Returns the longwave radiance of an instance, or `missing` when the
// caller has none for it (or, with `positive_only`, when it is not positive).
ORVIK_HD inline float instance_radiance(const LeafRrtScene& scene, const LeafRrtInputs& in, int32_t instance,
                                        bool positive_only, float missing) {
    if (in.instance_lw_radiance == nullptr || instance < 0 || instance >= scene.instance_count) return missing;
    const float value = in.instance_lw_radiance[instance];
    return (positive_only && !(value > 0.0f)) ? missing : value;
}

// A surface's emissivity and grey-body radiance (W m^-2 sr^-1).
struct GreySurface {
    float emissivity = 0.0f;
    float radiance = 0.0f;
};

// Returns primitive g as a grey body of the scene's tables
// (`fallback_emissivity` where they have no emissivity for g, no radiance
// where they have no temperature).
ORVIK_HD inline GreySurface primitive_grey_surface(const LeafRrtScene& scene, int32_t g, float fallback_emissivity) {
    if (scene.primitive_temperatures == nullptr || g < 0 || g >= scene.primitive_temperature_count) {
        return GreySurface{fallback_emissivity, 0.0f};
    }
    const float temperature = scene.primitive_temperatures[g];
    float emissivity = fallback_emissivity;
    if (scene.primitive_emissivities != nullptr && g < scene.primitive_emissivity_count) {
        emissivity = scene.primitive_emissivities[g];
    }
    return GreySurface{emissivity, grey_body_radiance(emissivity, temperature)};
}

// Returns the sky radiance of band b towards the unit direction d: the
// caller's table, else its isotropic value, else the scene's own sky. The
// shortwave sky lies above the horizon only, as the photon runs and the
// directional table have it; a thermal sky radiance stands for the
// surroundings in every direction, the ground beyond the scene included.
ORVIK_HD inline float sky_value(const LeafRrtScene& scene, const LeafRrtInputs& in, Vec3f d, int32_t band) {
    if (!in.thermal_mode && !(d.z > 0.0f)) return 0.0f;
    if (in.sky_directional_table != nullptr) {
        const SpectralParamsView table{in.sky_directional_table,
                                       static_cast<int64_t>(in.n_bands) * kSkyTableValuesPerBand};
        return static_cast<float>(lookup_sky_table(table, 0, d, band));
    }
    if (in.sky_diffuse_radiance != nullptr) return in.sky_diffuse_radiance[band];
    if (in.thermal_mode) return static_cast<float>(thermal_sky_radiance(scene.params, scene.sky, d, band));
    return static_cast<float>(sky_radiance(scene.params, scene.sky, d, band));
}

ORVIK_HD inline ShadingContext hit_context(const LeafRrtScene& scene, const ClosestHit& hit, int32_t band,
                                           bool back_side) {
    ShadingContext ctx = make_hit_context(hit, band, scene.shading.band_wavelength(band));
    ctx.back_face = back_side ? 1 : 0;
    return ctx;
}

// A surface hit of the sun walk, with the hit record the surface's
// transmittance is read from.
struct SunWalkHit : WalkHit {
    ClosestHit full;
};

// The tracer of the sun walk: every surface counts, the regions come from
// the media's queries.
template <class Tracer, class Media>
struct SunWalkTracer {
    const Tracer& tracer;
    const Media& media;
    float tile_x = 0.0f;
    float tile_y = 0.0f;
    int32_t num_repetitions = 0;
    SceneHeights heights;

    ORVIK_HD SunWalkHit closest(Vec3f origin, Vec3f direction, int32_t, uint32_t&) const {
        SunWalkHit hit;
        hit.full = tracer.closest(origin, direction, kRayStart, 1e30f);
        hit.hit = hit.full.hit != 0;
        hit.t = hit.full.t;
        hit.position = load_vec3(hit.full.position);
        uint32_t ignored = 0;  // a medium outside the table is no boundary here
        hit.medium = hit.hit ? media.boundary_medium(hit.full, ignored) : -1;
        hit.key = hit.full.instance_index;
        return hit;
    }
    ORVIK_HD medium::RegionStack regions_at(Vec3f origin, Vec3f direction, float, uint32_t& status) const {
        return media.regions_at(origin, direction, status);
    }
    ORVIK_HD bool requery_after_crossing(const SunWalkHit&) const { return false; }
    ORVIK_HD void boundaries_near(Vec3f position, Vec3f direction, float behind, float ahead, BoundaryCrossingSet& out,
                                  uint32_t& status) const {
        media.boundaries_near(position, direction, behind, ahead, out, status);
    }
};

}  // namespace leaf_rrt_detail

// Returns the optics of `material_id` at the context (its band and side),
// clamped to R in [0, 1], T in [0, 1 - R], A = max(0, 1 - R - T); NaN, NaN,
// NaN when the material is outside the table or its closure does not
// evaluate.
ORVIK_HD inline LeafOptics evaluate_leaf_rrt_optics(const LeafRrtScene& scene, int32_t material_id,
                                                    const ShadingContext& ctx) {
    using namespace leaf_rrt_detail;
    if (material_id < 0 || material_id >= scene.material_count) return LeafOptics{no_value(), no_value(), no_value()};
    const ClosureEvaluation e = evaluate_surface_closure(scene.shading, scene.materials[material_id], ctx);
    if (!e.valid) return LeafOptics{no_value(), no_value(), no_value()};
    const float r = clamp_to(e.side_reflectance, 0.0f, 1.0f);
    const float t = clamp_to(e.transmittance, 0.0f, 1.0f - r);
    return LeafOptics{r, t, at_least(0.0f, 1.0f - r - t)};
}

// Returns the optics of the material of medium `medium` at a bare point.
ORVIK_HD inline LeafOptics leaf_rrt_medium_optics(const LeafRrtScene& scene, MediumTableView media, int32_t medium,
                                                  Vec3f position, int32_t instance, int32_t band, bool back_side) {
    using namespace leaf_rrt_detail;
    if (medium < 0 || medium >= media.count) return LeafOptics{no_value(), no_value(), no_value()};
    const int32_t material_id = media.records[medium].material_id;
    if (material_id < 0 || material_id >= scene.material_count) return LeafOptics{no_value(), no_value(), no_value()};
    ShadingContext ctx = make_point_context(position, instance, scene.materials[material_id].closure_index);
    ctx.band = band;
    ctx.band_wavelength_nm = scene.shading.band_wavelength(band);
    ctx.back_face = back_side ? 1 : 0;
    return evaluate_leaf_rrt_optics(scene, material_id, ctx);
}

// Returns the sun's transmittance from origin along the unit sun direction in
// band `band`, walking through media, tiles and translucent surfaces from the
// given regions (a copy is updated); media attenuate it (given up below
// 1e-6), translucent surfaces pass their transmittance in the band.
template <class Tracer, class Media, class Geometry>
ORVIK_HD LeafSunTransmittance leaf_rrt_sun_transmittance(const LeafRrtScene& scene, const Tracer& tracer,
                                                         const Media& media, const Geometry& geometry, Vec3f sun,
                                                         Vec3f origin, medium::RegionStack regions, int32_t band,
                                                         uint32_t& status) {
    using namespace leaf_rrt_detail;
    struct Policy {
        const LeafRrtScene& scene;
        const Geometry& geometry;
        MediumTableView table;
        Vec3f sun;
        int32_t band;
        LeafSunTransmittance out;

        ORVIK_HD float extinction(const medium::RegionStack& regions, Vec3f direction) const {
            return region_stack_extinction(regions.region_ids, regions.depth, table, direction);
        }
        ORVIK_HD bool add_segment(const medium::RegionStack&, Vec3f, float length, float extinction) {
            out.tau *= std::exp(-length * extinction);
            if (out.tau < kCutoff) out.tau = 0.0f;
            return out.tau > 0.0f;
        }
        ORVIK_HD bool pass_opaque(const SunWalkHit& hit) {
            out.blocked = true;
            const bool back = geometry.back_side(hit.full, sun);
            const float t =
                evaluate_leaf_rrt_optics(scene, hit.full.material_id, hit_context(scene, hit.full, band, back))
                    .transmittance;
            out.factor = t > 0.0f ? out.factor * t : 0.0f;
            if (out.factor < kCutoff) out.factor = 0.0f;
            return out.factor > 0.0f;
        }
    };
    const SunWalkTracer<Tracer, Media> walker{
        tracer, media, media.tile_x(), media.tile_y(), media.num_repetitions(), media.heights()};
    Policy policy{scene, geometry, media.table(), sun, band, {}};
    switch (walk_to_light(walker, policy, origin, sun, regions, status)) {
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

// Returns the radiance (W m^-2 sr^-1) arriving at origin from the unit
// direction in band `band` by one analog walk of at most in.max_depth
// events; advances rng.
template <class Tracer, class Media, class Geometry>
ORVIK_HD float trace_leaf_rrt_ray(const LeafRrtScene& scene, const Tracer& tracer, const Media& media,
                                  const Geometry& geometry, const LeafRrtInputs& in, Vec3f origin, Vec3f direction,
                                  medium::RegionStack regions, int32_t band, Pcg32& rng, uint32_t& status) {
    using namespace leaf_rrt_detail;
    float result = 0.0f;
    int32_t interactions = 0;
    // The walls a straight stretch of the ray crosses: the periodic scene is
    // exact whatever the count, so only light_wrap_limit bounds them.
    const SceneHeights heights = media.heights();
    const int32_t wrap_limit = light_wrap_limit(media.num_repetitions(), heights);
    int32_t wraps = 0;
    Vec3f o = origin;
    Vec3f d = direction;
    while (interactions < in.max_depth) {
        // The next event along the ray.
        const ClosestHit hit = tracer.closest(o, d, kRayStart, 1e30f);
        const Interaction event = next_medium_interaction(media, hit, o, d, regions, wraps, wrap_limit, rng, status);
        if (status != 0) return result;
        if (event.kind == kInteractionTileWall) {
            o = wrap_into_tile(o + d * event.wall_distance, d, event.wall_axis, media.tile_x(), media.tile_y()) +
                d * kRayStepOff;
            ++wraps;
            regions = media.regions_at(o, d, status);
            if (status != 0) return result;
            continue;
        }
        if (event.kind == kInteractionNone) {
            // A ray the wall bound stopped inside the scene has not reached the sky.
            if (wraps_stopped(o, d, media.tile_x(), media.tile_y(), heights, wraps, wrap_limit)) return result;
            return result + sky_value(scene, in, d, band);
        }
        ++interactions;
        if (event.kind == kInteractionMediumBoundary) {
            if (cross_boundary(media, regions, event.medium, event.key, event.position, d, status) ==
                medium::RegionCrossingStatus::overflow) {
                status = with_failure(status, TransportFailureCode::active_region_capacity);
                return result;
            }
            o = event.position + d * kRayStepOff;
            continue;
        }
        wraps = 0;  // the ray leaves the event on a new stretch
        // Optics (or emission) of the leaf or surface met, normal turned to the ray.
        LeafOptics optics;
        Vec3f n_e;
        if (event.kind == kInteractionMediumCollision) {
            const MediumTableView table = media.table();
            if (event.medium >= 0 && event.medium < table.count) {
                n_e = sample_projected_leaf_normal(table.records[event.medium], d, rng).facing;
            } else {
                n_e = dot(d, Vec3f{0.0f, 0.0f, 1.0f}) > 0.0f ? Vec3f{0.0f, 0.0f, -1.0f} : Vec3f{0.0f, 0.0f, 1.0f};
            }
            if (in.thermal_mode) {
                const float e = instance_emissivity(scene, in, event.key);
                result += instance_radiance(scene, in, event.key, false, 0.0f);
                optics = LeafOptics{1.0f - e, 0.0f, e};
            } else {
                optics = leaf_rrt_medium_optics(scene, table, event.medium, event.position, event.key, band, false);
            }
        } else {
            const bool back = geometry.back_side(hit, d);
            n_e = load_vec3(hit.geometric_normal);  // already faces against the ray
            if (in.thermal_mode) {
                // A surface reflects what it does not emit: by its instance's
                // emissivity where the instance radiates, else by its primitive's.
                float e = instance_emissivity(scene, in, hit.instance_index);
                const float emitted = instance_radiance(scene, in, hit.instance_index, true, -1.0f);
                if (emitted >= 0.0f) {
                    result += emitted;
                } else {
                    const GreySurface surface = primitive_grey_surface(scene, hit.global_primitive_id, e);
                    result += surface.radiance;
                    e = clamp_to(surface.emissivity, 0.0f, 1.0f);
                }
                optics = LeafOptics{1.0f - e, 0.0f, e};
            } else {
                optics = evaluate_leaf_rrt_optics(scene, hit.material_id, hit_context(scene, hit, band, back));
            }
        }
        // The sun at the event.
        if (in.sun_irradiance != nullptr && in.sun_irradiance[band] > 0.0f) {
            const float c = dot(n_e, in.sun);
            if (c != 0.0f) {
                const float chosen = c >= 0.0f ? optics.reflectance : optics.transmittance;
                if (chosen > 0.0f) {
                    const LeafSunTransmittance s =
                        leaf_rrt_sun_transmittance(scene, tracer, media, geometry, in.sun,
                                                   event.position + in.sun * kRayStepOff, regions, band, status);
                    if (status != 0) return result;
                    result += chosen * kInvPiF * in.sun_irradiance[band] * std::fabs(c) * s.tau * s.factor;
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

// Returns sample s of the arrays: its normal made unit, its start regions
// the active pairs of its row (at most the stack's capacity), else its own
// medium and instance.
ORVIK_HD inline LeafRrtSample leaf_rrt_sample(const LeafRrtSampleArrays& a, int64_t s) {
    LeafRrtSample sample;
    sample.position = load_vec3(a.positions + 3 * s);
    sample.normal = normalize(load_vec3(a.normals + 3 * s));
    sample.medium = a.medium_ids[s];
    sample.instance = a.instance_ids != nullptr ? a.instance_ids[s] : -1;
    medium::RegionStack& start = sample.start;
    if (a.active_offsets != nullptr) {
        const int32_t first = a.active_offsets[s];
        const int32_t end = a.active_offsets[s + 1];
        const int32_t last = end < first + medium::kRegionStackCapacity ? end : first + medium::kRegionStackCapacity;
        for (int32_t k = first; k < last; ++k) {
            start.region_ids[start.depth] = a.active_medium_ids[k];
            start.keys[start.depth] = a.active_instance_ids[k];
            ++start.depth;
        }
    }
    if (start.depth == 0 && sample.medium >= 0) {
        start.region_ids[0] = sample.medium;
        start.keys[0] = sample.instance;
        start.depth = 1;
    }
    return sample;
}

// The two faces' optics of a sample in one band; a sample outside media
// absorbs everything.
struct LeafRrtFaces {
    LeafOptics front;
    LeafOptics back;
};

ORVIK_HD inline LeafRrtFaces leaf_rrt_faces(const LeafRrtScene& scene, MediumTableView media,
                                            const LeafRrtSample& sample, int32_t band) {
    if (sample.medium < 0) return LeafRrtFaces{LeafOptics{0, 0, 1}, LeafOptics{0, 0, 1}};
    return LeafRrtFaces{
        leaf_rrt_medium_optics(scene, media, sample.medium, sample.position, sample.instance, band, false),
        leaf_rrt_medium_optics(scene, media, sample.medium, sample.position, sample.instance, band, true)};
}

// Returns the band whose sun gives the sunlit probability: the first band
// the sun lights (a dark band 0 would otherwise leave every sample shaded
// while its other bands still hold the sun); -1 without sun.
ORVIK_HD inline int32_t leaf_rrt_probability_band(const LeafRrtInputs& in) {
    for (int32_t b = 0; in.sun_irradiance != nullptr && b < in.n_bands; ++b) {
        if (in.sun_irradiance[b] > 0.0f) return b;
    }
    return -1;
}

// Ray j of band `band` of a sample: an upward and a downward walk from its
// two faces and, for ray 0, the sun on the face it lights. Adds to the
// sink in this order: top, bottom, then the sun's top or bottom and its
// direct part; sets the sunlit probability in the probability band.
// `seed_bits` is x of the header; `ray_weight` pi / rays.
// Sink: void add(int output, float value); void set_sunlit(float probability);
template <class Tracer, class Media, class Geometry, class Sink>
ORVIK_HD void leaf_rrt_ray_step(const LeafRrtScene& scene, const Tracer& tracer, const Media& media,
                                const Geometry& geometry, const LeafRrtInputs& in, const LeafRrtSample& sample,
                                const LeafRrtFaces& faces, uint64_t s, int32_t band, int32_t j, uint64_t seed_bits,
                                int32_t probability_band, float ray_weight, Sink& sink, uint32_t& status) {
    Pcg32 rng =
        sample_stream(s, static_cast<uint64_t>(band) * 9176ULL + static_cast<uint64_t>(j), seed_bits * 7919ULL + 17ULL);
    const Vec3f p = sample.position;
    const Vec3f n_leaf = sample.normal;
    const Vec3f up = draw_cosine_direction(n_leaf, rng);
    sink.add(kLeafTop, trace_leaf_rrt_ray(scene, tracer, media, geometry, in, p + up * kRayStepOff, up, sample.start,
                                          band, rng, status) *
                           ray_weight * faces.front.absorptance);
    const Vec3f down = draw_cosine_direction(-n_leaf, rng);
    sink.add(kLeafBottom, trace_leaf_rrt_ray(scene, tracer, media, geometry, in, p + down * kRayStepOff, down,
                                             sample.start, band, rng, status) *
                              ray_weight * faces.back.absorptance);
    // The sun once per sample and band.
    if (j != 0 || in.sun_irradiance == nullptr || !(in.sun_irradiance[band] > 0.0f)) return;
    const LeafSunTransmittance t = leaf_rrt_sun_transmittance(scene, tracer, media, geometry, in.sun,
                                                              p + in.sun * kRayStepOff, sample.start, band, status);
    const float c = dot(n_leaf, in.sun);
    const float e = std::fabs(c) * in.sun_irradiance[band] * t.factor;
    if (c >= 0.0f) {
        sink.add(kLeafTop, e * t.tau * faces.front.absorptance);
        if (!t.blocked) sink.add(kLeafDirectTop, e * faces.front.absorptance);
    } else {
        sink.add(kLeafBottom, e * t.tau * faces.back.absorptance);
        if (!t.blocked) sink.add(kLeafDirectBottom, e * faces.back.absorptance);
    }
    if (band == probability_band) sink.set_sunlit(t.blocked ? 0.0f : t.tau);
}

}  // namespace orvik
