// Per-sample code of the multiband radiation-field transport, over any
// tracer (closest hits and occlusion), media view (medium boundaries, the
// regions around a point, the sun's transmittance, the repetitive tile) and
// scene geometry (triangles by primitive and by hit). The CPU backend runs
// it over Embree, the OptiX ray generations over their traces; both draw a
// sample's stream from (primitive, sample).
//
// Reverse path tracing from points spread uniformly over each triangle:
// cosine-weighted directions, next-event estimation towards the sun at every
// surface vertex, reflection or transmission chosen by the largest band
// reflectance and transmittance, Beer-Lambert attenuation through optical
// turbid media, wraps over the repetitive tile, and the sky where a path
// escapes. Every band rides the same path with its own throughput.
//
// Tracer:  ClosestHit closest(Vec3f o, Vec3f d, float tmin, float tmax) const;
//          bool occluded(Vec3f o, Vec3f d, float distance) const;
// Media:   int32_t boundary_medium(int32_t material) const;  // -1: none
//          medium::RegionStack regions_at(Vec3f o, Vec3f d, uint32_t& status) const;
//          float sun_transmittance(Vec3f o, Vec3f sun, uint32_t& status) const;
//          MediumTableView table() const; SceneHeights heights() const;
//          float tile_x() const, tile_y() const; int32_t num_repetitions() const;
// Geometry: RadiationFieldTriangle hit_triangle(const ClosestHit&) const;
#pragma once

#include <cmath>
#include <cstdint>

#include "core/shading/coincident_boundaries.h"
#include "core/shading/face_optics.h"
#include "core/shading/frame.h"
#include "core/shading/free_path.h"
#include "core/shading/material_closure.h"
#include "core/shading/material_tables.h"
#include "core/shading/next_interaction.h"
#include "core/shading/pcg32.h"
#include "core/shading/property_resolution.h"
#include "core/shading/repetition.h"
#include "core/shading/sampling.h"
#include "core/shading/shading_context.h"
#include "core/shading/sky.h"
#include "core/shading/surface_scatter.h"
#include "core/device/constants.h"
#include "core/device/host_device.h"
#include "core/device/region_stack.h"
#include "core/device/vec3.h"
#include "core/shading/grey_body.h"
#include "core/ray_query.h"
#include "core/scene/material.h"
#include "core/transport_failure.h"

namespace orvik {

// Emissivity of a surface without a per-primitive value.
inline constexpr float kDefaultSurfaceEmissivity = 0.97f;

// What the emission of a primitive is made of: per-primitive temperatures
// and emissivities where given (counts 0 otherwise), else the material's
// params[2] and the default emissivity.
struct EnergyBalanceEmission {
    const float* temperatures = nullptr;
    int64_t temperature_count = 0;
    const float* emissivities = nullptr;
    int64_t emissivity_count = 0;
    const SceneMaterial* materials = nullptr;
    int32_t material_count = 0;
    int32_t primitive_count = 0;
};

ORVIK_HD inline float energy_balance_emissivity(const EnergyBalanceEmission& e, int32_t g) {
    return (e.emissivity_count > 0 && g >= 0 && g < e.emissivity_count) ? e.emissivities[g] : kDefaultSurfaceEmissivity;
}

// Temperature (K) of primitive g of material m: its own, else its
// material's params[2], else 0.
ORVIK_HD inline float energy_balance_temperature(const EnergyBalanceEmission& e, int32_t g, int32_t m) {
    if (e.temperature_count > 0 && g >= 0 && g < e.temperature_count) return e.temperatures[g];
    if (g >= 0 && g < e.primitive_count && m >= 0 && m < e.material_count) return e.materials[m].params[2];
    return 0.0f;
}

// Emitted longwave radiance (W m^-2 sr^-1) of primitive g of material m:
// grey body at its temperature.
ORVIK_HD inline float energy_balance_emission(const EnergyBalanceEmission& e, int32_t g, int32_t m) {
    return grey_body_radiance(energy_balance_emissivity(e, g), energy_balance_temperature(e, g, m));
}

// The caller's spectra and optics of one run; per-band arrays hold n_bands
// values, per-band per-primitive arrays n_bands x n_primitives (band-major).
struct RadiationFieldInputs {
    int32_t n_bands = 0;
    int32_t max_depth = 0;                         // most surface interactions of a path
    const float* sun_irradiance = nullptr;         // W m^-2 normal to the sun; null: no sun
    const float* sky_diffuse_radiance = nullptr;   // W m^-2 sr^-1; null: the table or the scene's sky
    const float* sky_directional_table = nullptr;  // n_bands x 16 x 32, W m^-2 sr^-1
    Vec3f sun_direction{0.0f, 0.0f, 1.0f};         // unit, towards the sun
    const float* sw_albedos = nullptr;             // reflectance where no split optics are given
    const float* sw_reflectance = nullptr;         // the split optics are used only when all three are given
    const float* sw_back_reflectance = nullptr;
    const float* sw_transmittance = nullptr;
    uint32_t n_primitives = 0;
    int32_t band_offset = 0;  // the scene band of band 0 (a group of a longer request)
    // Longwave, when given: no sun, and every surface a path meets emits and
    // passes on, by its longwave reflectance (lw_reflectance, one per
    // primitive, else 1 - its emissivity), what reaches it. What reaches the
    // path's last surface comes from one more ray: the sky where it escapes,
    // else the surface it meets as one in equilibrium at its own temperature
    // (radiation_field_lw_surroundings).
    const EnergyBalanceEmission* emission = nullptr;
    const float* lw_reflectance = nullptr;
};

// What the body reads of the scene besides its geometry.
struct RadiationFieldScene {
    const SceneMaterial* materials = nullptr;
    int32_t material_count = 0;
    MaterialTablesView shading;  // as the shading library reads the tables
    SpectralParamsView params;   // the scene's sky where the caller gives none
    SkyView sky;
};

// A world-space triangle with what a shading context needs of it.
struct RadiationFieldTriangle {
    Vec3f v0, v1, v2;
    Vec3f normal;  // unit geometric normal
    float uv0[2] = {0.0f, 0.0f};
    float uv1[2] = {0.0f, 0.0f};
    float uv2[2] = {0.0f, 0.0f};
    uint8_t has_texcoords = 0;
    int32_t material_id = -1;
    int32_t instance_index = -1;
    int32_t triangle_index = -1;  // within its mesh
    bool valid = false;           // false: outside the tables
};

// The per-band output arrays of a run, in the order of a primitive's sums.
enum RadiationFieldOutput : int {
    kFieldTop,
    kFieldBottom,
    kFieldDirectTop,
    kFieldDirectBottom,
    kFieldPartitionedTop,
    kFieldPartitionedBottom,
    kFieldPartitionedDirectTop,
    kFieldPartitionedDirectBottom,
    kFieldOutputs
};

namespace radiation_field_detail {

// Most surface segments of a path; its medium boundaries count apart.
inline constexpr int kMaxSegments = 128;
// Most medium boundaries one path crosses.
inline constexpr int kMaxCrossings = 128;
inline constexpr float kNoHitDistance = 1e16f;

// Returns ctx set to scene band `band` (with its wavelength) and the side.
ORVIK_HD inline ShadingContext at_band(const MaterialTablesView& materials, ShadingContext ctx, int32_t band,
                                       bool back_side) {
    ctx.band = band;
    ctx.band_wavelength_nm = materials.band_wavelength(band);
    ctx.back_face = back_side ? 1 : 0;
    return ctx;
}

// Adds the sky radiance (W m^-2 sr^-1) towards the unit direction d, times
// the throughput, to every band of radiance. The shortwave sky lies above
// the horizon: a path leaving downwards gathers nothing. A longwave sky
// radiance stands for the surroundings in every direction.
ORVIK_HD_INLINE void add_sky(const RadiationFieldScene& scene, const RadiationFieldInputs& in, Vec3f d,
                             const float* throughput, float* radiance) {
    const bool longwave = in.emission != nullptr;
    if (!longwave && !(d.z > 0.0f)) return;
    if (in.sky_directional_table != nullptr) {
        const SpectralParamsView table{in.sky_directional_table,
                                       static_cast<int64_t>(in.n_bands) * kSkyTableValuesPerBand};
        for (int32_t b = 0; b < in.n_bands; ++b) {
            radiance[b] += static_cast<float>(lookup_sky_table(table, 0, d, b)) * throughput[b];
        }
        return;
    }
    if (in.sky_diffuse_radiance != nullptr) {
        for (int32_t b = 0; b < in.n_bands; ++b) radiance[b] += in.sky_diffuse_radiance[b] * throughput[b];
        return;
    }
    for (int32_t b = 0; b < in.n_bands; ++b) {
        const double sky = longwave ? thermal_sky_radiance(scene.params, scene.sky, d, b)
                                    : sky_radiance(scene.params, scene.sky, d, b);
        radiance[b] += static_cast<float>(sky) * throughput[b];
    }
}

}  // namespace radiation_field_detail

// Returns the shading context of the point with barycentrics (a, b) on
// triangle g, facing its geometric normal.
ORVIK_HD inline ShadingContext radiation_field_context(const RadiationFieldTriangle& tri, int32_t g, Vec3f position,
                                                       float a, float b) {
    ShadingContext ctx;
    ctx.position = position;
    ctx.geometric_normal = tri.normal;
    ctx.shading_normal = ctx.geometric_normal;
    const float w = 1.0f - a - b;
    ctx.uv[0] = w * tri.uv0[0] + a * tri.uv1[0] + b * tri.uv2[0];
    ctx.uv[1] = w * tri.uv0[1] + a * tri.uv1[1] + b * tri.uv2[1];
    ctx.has_uv = tri.has_texcoords;
    ctx.primitive_id = tri.triangle_index;
    ctx.global_primitive_id = g;
    ctx.instance_index = tri.instance_index;
    ctx.material_id = tri.material_id;
    return ctx;
}

// Whether the caller gave face optics: then they hold for every primitive.
ORVIK_HD inline bool radiation_field_caller_optics(const RadiationFieldInputs& in) {
    return in.sw_albedos != nullptr ||
           (in.sw_reflectance != nullptr && in.sw_back_reflectance != nullptr && in.sw_transmittance != nullptr);
}

// Returns the optics of primitive g with material `material_id` in the
// scene band (the caller's arrays from in.band_offset on) and on the side (ctx.back_face) of the shading context:
// the caller's split optics, else its albedo with no transmittance, clamped to R in [0, 1], T in [0, 1 - R]; without
// either, the evaluated closure of a registered Lambertian or diffuse transmitter (NaN, NaN when it does not
// evaluate), else nothing. Arrays a caller passes are never silently outranked by the scene's materials.
ORVIK_HD_INLINE FaceOptics radiation_field_face_optics(const RadiationFieldScene& scene, const RadiationFieldInputs& in,
                                                       int32_t material_id, int32_t g, const ShadingContext& ctx) {
    if (!radiation_field_caller_optics(in)) {
        if (material_id >= 0 && material_id < scene.material_count) {
            const SceneMaterial& material = scene.materials[material_id];
            const int32_t model = builtin_surface_model(material.surface_model_id);
            if (material.type == kMaterialRegisteredSurface &&
                (model == kSurfaceModelLambertian || model == kSurfaceModelDiffuseTransmitter)) {
                const ClosureEvaluation e = evaluate_surface_closure(scene.shading, material, ctx);
                if (!e.valid) return FaceOptics{NAN, NAN};
                return FaceOptics{e.side_reflectance, e.transmittance};
            }
        }
        return FaceOptics{0.0f, 0.0f};
    }
    const uint64_t at = static_cast<uint64_t>(ctx.band - in.band_offset) * in.n_primitives + static_cast<uint64_t>(g);
    float r = 0.0f;
    float t = 0.0f;
    if (in.sw_reflectance != nullptr && in.sw_back_reflectance != nullptr && in.sw_transmittance != nullptr) {
        r = ctx.back_face ? in.sw_back_reflectance[at] : in.sw_reflectance[at];
        t = in.sw_transmittance[at];
    } else {
        r = in.sw_albedos[at];
    }
    return clamped_face_optics(r, t);
}

// Fills front[k] (and, two-sided, back[k]) with the absorptance of band k of
// primitive g's top (bottom) face where the caller gives the optics, which
// then hold over the whole face, as radiation_field_face_optics gives them;
// returns false, filling nothing, where the scene's materials give them.
ORVIK_HD inline bool radiation_field_caller_absorptances(const RadiationFieldInputs& in, int32_t g, bool two_sided,
                                                         float* front, float* back) {
    if (!radiation_field_caller_optics(in)) return false;
    const bool split =
        in.sw_reflectance != nullptr && in.sw_back_reflectance != nullptr && in.sw_transmittance != nullptr;
    for (int32_t k = 0; k < in.n_bands; ++k) {
        const uint64_t at = static_cast<uint64_t>(k) * in.n_primitives + static_cast<uint64_t>(g);
        const float t = split ? in.sw_transmittance[at] : 0.0f;
        const FaceOptics top = clamped_face_optics(split ? in.sw_reflectance[at] : in.sw_albedos[at], t);
        front[k] = 1.0f - top.reflectance - top.transmittance;
        if (two_sided) {
            const FaceOptics bottom = clamped_face_optics(split ? in.sw_back_reflectance[at] : in.sw_albedos[at], t);
            back[k] = 1.0f - bottom.reflectance - bottom.transmittance;
        }
    }
    return true;
}

// The longwave reflectance of primitive g: the caller's, else 1 - its
// emissivity, within [0, 1] (NaN passes nothing on).
ORVIK_HD inline float radiation_field_lw_reflectance(const RadiationFieldInputs& in, int32_t g) {
    const float r =
        in.lw_reflectance != nullptr ? in.lw_reflectance[g] : 1.0f - energy_balance_emissivity(*in.emission, g);
    return r > 0.0f ? (r < 1.0f ? r : 1.0f) : 0.0f;
}

// Returns the longwave radiance (W m^-2 sr^-1) leaving primitive g of
// material m as the surroundings of a path's last surface see it: its
// emission and, by its longwave reflectance, what a black body at its own
// temperature sends it. An isothermal enclosure gives sigma T^4 / pi at any
// emissivity, where the sky's radiance closed it only at the sky's
// temperature.
ORVIK_HD inline float radiation_field_lw_surroundings(const RadiationFieldInputs& in, int32_t g, int32_t m) {
    const float black = grey_body_radiance(1.0f, energy_balance_temperature(*in.emission, g, m));
    return energy_balance_emission(*in.emission, g, m) + radiation_field_lw_reflectance(in, g) * black;
}

// Fills radiance[b] (W m^-2 sr^-1 per band) with the radiance arriving at
// origin from the unit direction, advancing rng; throughput is scratch of
// n_bands values. The failures of the media's region queries, a crossing
// into more regions than the stack holds and more than kMaxCrossings
// crossings are set in status and end the path: the light it would drop is
// no smaller result.
template <class Tracer, class Media, class Geometry>
ORVIK_HD void trace_radiation_field_sample(const RadiationFieldScene& scene, const Geometry& geometry,
                                           const Tracer& tracer, const Media& media, Vec3f origin, Vec3f direction,
                                           float* radiance, float* throughput, Pcg32& rng,
                                           const RadiationFieldInputs& in, uint32_t& status) {
    using namespace radiation_field_detail;
    const int32_t bands = in.n_bands;
    for (int32_t b = 0; b < bands; ++b) {
        radiance[b] = 0.0f;
        throughput[b] = 1.0f;
    }
    if (in.max_depth < 0) return;
    const MaterialTablesView& materials = scene.shading;
    Vec3f o = origin;
    Vec3f d = direction;
    medium::RegionStack regions = media.regions_at(o, d, status);
    const SceneHeights heights = media.heights();
    int32_t bounces = 0;
    int32_t wraps = 0;
    int32_t crossings = 0;
    bool surroundings = false;  // longwave: the ray past the last surface
    for (int segment = 0; segment < kMaxSegments && bounces <= in.max_depth && status == 0; ++segment) {
        // What lies ahead: a surface, a medium boundary or a tile wall.
        const ClosestHit hit = tracer.closest(o, d, kRayStart, 1e30f);
        const WallDistance wall = tile_wall_ahead(o, d, media.tile_x(), media.tile_y(), heights, regions.depth);
        const int32_t medium = hit.hit ? media.boundary_medium(hit.material_id) : -1;
        // The ray before its first hit crosses the periodic scene whatever the
        // count (up to light_wrap_limit); from then on the scene's count bounds it.
        const int32_t limit =
            bounces == 0 ? light_wrap_limit(media.num_repetitions(), heights) : media.num_repetitions();
        const bool wrap = tile_wall_first(wall, wraps, limit, hit.hit, hit.t, medium >= 0);
        // Beer-Lambert through the active media up to the event.
        float segment_length = hit.hit ? hit.t : kNoHitDistance;
        if (wrap && wall.distance < segment_length) segment_length = wall.distance;
        if (regions.depth > 0 && segment_length < 1e8f) {
            const float extinction = region_stack_extinction(regions.region_ids, regions.depth, media.table(), d);
            const float attenuation = std::exp(-segment_length * extinction);
            for (int32_t b = 0; b < bands; ++b) throughput[b] *= attenuation;
        }
        // Wrap into the tile through the opposite wall.
        if (wrap) {
            o = wrap_into_tile(o + d * wall.distance, d, wall.axis, media.tile_x(), media.tile_y()) + d * kRayStepOff;
            ++wraps;
            --segment;  // wraps are bounded by the repetitions, not by the segments
            regions = media.regions_at(o, d, status);
            continue;
        }
        // Escape to the sky. A ray the wall bound stopped inside the scene
        // before its first hit sees none; a later path the scene's count
        // stops ends as escaped.
        if (!hit.hit) {
            if (!(bounces == 0 && wraps_stopped(o, d, media.tile_x(), media.tile_y(), heights, wraps, limit))) {
                add_sky(scene, in, d, throughput, radiance);
            }
            return;
        }
        const Vec3f position = load_vec3(hit.position);
        // Medium boundary: enter or leave its region, no bounce.
        if (medium >= 0) {
            if (++crossings > kMaxCrossings) {
                status = with_failure(status, TransportFailureCode::boundary_traversal_limit);
                return;
            }
            if (cross_boundary(media, regions, medium, hit.instance_index, position, d, status) ==
                medium::RegionCrossingStatus::overflow) {
                status = with_failure(status, TransportFailureCode::active_region_capacity);
                return;
            }
            o = position + d * kRayStepOff;
            --segment;  // crossings are bounded by their own limit
            continue;
        }
        // Surface interaction.
        const int32_t g = hit.global_primitive_id;
        if (surroundings) {
            const RadiationFieldTriangle seen = geometry.hit_triangle(hit);
            if (g < 0 || !seen.valid) return;
            const float leaving = radiation_field_lw_surroundings(in, g, seen.material_id);
            for (int32_t b = 0; b < bands; ++b) radiance[b] += throughput[b] * leaving;
            return;
        }
        if (bounces == in.max_depth) return;
        ++bounces;
        const RadiationFieldTriangle tri = geometry.hit_triangle(hit);
        if (g < 0 || !tri.valid) return;
        Vec3f n = tri.normal;
        const bool back_side = dot(d, n) > 0.0f;
        if (back_side) n = -n;
        if (in.emission != nullptr) {
            const float emitted = energy_balance_emission(*in.emission, g, tri.material_id);
            const float r = radiation_field_lw_reflectance(in, g);
            float largest = 0.0f;
            for (int32_t b = 0; b < bands; ++b) {
                radiance[b] += throughput[b] * emitted;
                throughput[b] *= r;
                if (throughput[b] > largest) largest = throughput[b];
            }
            if (!(largest > 1e-6f)) return;
            // The last surface reflects its own surroundings: one more ray
            // finds them (the sky only where it sees the sky).
            surroundings = bounces == in.max_depth;
            d = draw_cosine_direction(n, rng);
            o = position + d * kRayStepOff;
            regions = media.regions_at(o, d, status);
            wraps = 0;
            continue;
        }
        ShadingContext site = make_hit_context(hit, 0, 0.0f);
        // Sun visibility from the hit.
        const float cos_sun = dot(n, in.sun_direction);
        const float tau =
            (in.sun_irradiance != nullptr && std::fabs(cos_sun) > 0.0f)
                ? media.sun_transmittance(position + in.sun_direction * kRayStepOff, in.sun_direction, status)
                : 0.0f;
        // Direct sun per band, and the largest reflectance and transmittance.
        float max_r = 0.0f;
        float max_t = 0.0f;
        for (int32_t b = 0; b < bands; ++b) {
            const FaceOptics f = radiation_field_face_optics(scene, in, tri.material_id, g,
                                                             at_band(materials, site, in.band_offset + b, back_side));
            if (f.reflectance > max_r) max_r = f.reflectance;
            if (f.transmittance > max_t) max_t = f.transmittance;
            if (tau > 0.0f) {
                const float chosen = cos_sun >= 0.0f ? f.reflectance : f.transmittance;
                radiance[b] += chosen * throughput[b] * kInvPiF * in.sun_irradiance[b] * std::fabs(cos_sun) * tau;
            }
        }
        // Reflect or transmit, by the largest band values.
        if (max_r + max_t <= 1e-8f) return;
        const float p = max_r / (max_r + max_t);
        bool reflect = true;
        float chance = p;
        if (max_t <= 1e-8f) {
            reflect = true;
        } else if (max_r > 1e-8f) {
            const float u = rng.next_float();
            reflect = p > u;
            chance = reflect ? p : 1.0f - p;
        } else {
            reflect = false;
            chance = 1.0f - p;
        }
        if (chance <= 1e-8f) return;
        // New throughput per band; no roulette, the segment cap ends long paths.
        const auto factor = [&](int32_t b) {
            const FaceOptics f = radiation_field_face_optics(scene, in, tri.material_id, g,
                                                             at_band(materials, site, in.band_offset + b, back_side));
            return (reflect ? f.reflectance : f.transmittance) / chance;
        };
        if (!update_path_weights(throughput, bands, factor, 1e-6f, false, rng)) return;
        // Next direction and origin.
        d = draw_cosine_direction(reflect ? n : -n, rng);
        o = position + d * kRayStepOff;
        regions = media.regions_at(o, d, status);
        wraps = 0;
    }
}

// Scratch of one sample: n_bands values each.
struct RadiationFieldScratch {
    float* radiance = nullptr;
    float* throughput = nullptr;
    float* partition = nullptr;
    float* front = nullptr;  // absorptance of the top face
    float* back = nullptr;   // absorptance of the bottom face
};

// The weights and switches of a run.
struct RadiationFieldSampling {
    float diffuse_weight = 0.0f;  // pi / samples
    float inv_samples = 0.0f;
    bool two_sided = false;
    const SurfaceClosure* partition_closure = nullptr;  // non-null: the partitioned outputs are weighted
    // The scratch's front and back already hold the face's absorptances
    // (radiation_field_caller_absorptances), made once for all its samples.
    bool face_absorptances = false;
    // make_frame of the face's normal and of its opposite, made once for all
    // its samples (radiation_field_face_sampling).
    ShadingFrame top_frame;
    ShadingFrame bottom_frame;
};

// Returns the sampling of a run for the samples of triangle tri.
ORVIK_HD inline RadiationFieldSampling radiation_field_face_sampling(const RadiationFieldSampling& run,
                                                                     const RadiationFieldTriangle& tri) {
    RadiationFieldSampling face = run;
    face.top_frame = make_frame(tri.normal);
    face.bottom_frame = make_frame(-tri.normal);
    return face;
}

// Sample s of primitive g (triangle tri, sampling made for it by
// radiation_field_face_sampling): adds its terms to sink.add(output,
// band, value) and its share of the sunlit fraction to sink.add_sunlit(value).
template <class Tracer, class Media, class Geometry, class Sink>
ORVIK_HD void radiation_field_point_sample(const RadiationFieldScene& scene, const Geometry& geometry,
                                           const Tracer& tracer, const Media& media, const RadiationFieldTriangle& tri,
                                           int32_t g, int32_t s, const RadiationFieldSampling& sampling,
                                           const RadiationFieldInputs& in, const RadiationFieldScratch& w, Sink& sink,
                                           uint32_t& status) {
    using radiation_field_detail::at_band;
    const int32_t n_bands = in.n_bands;
    const MaterialTablesView& materials = scene.shading;
    const SurfaceClosure* closure = sampling.partition_closure;
    const bool weighted = closure != nullptr;
    const float diffuse_weight = sampling.diffuse_weight;
    const float inv_samples = sampling.inv_samples;
    const bool two_sided = sampling.two_sided;
    // Adds value(b) to every band b of output `out` and, weighted, of
    // `partitioned`; the switch is taken once, not per band.
    const auto add = [&](int out, int partitioned, const auto& value) {
        if (weighted) {
            for (int32_t b = 0; b < n_bands; ++b) {
                const float v = value(b);
                sink.add(out, b, v);
                sink.add(partitioned, b, v * w.partition[b]);
            }
        } else {
            for (int32_t b = 0; b < n_bands; ++b) sink.add(out, b, value(b));
        }
    };
    Pcg32 rng = sample_stream(static_cast<uint64_t>(g), static_cast<uint64_t>(s), 1ULL);
    // a. The sample point and its absorptances per band and face.
    const float u1 = rng.next_float();
    const float u2 = rng.next_float();
    const TrianglePoint at = sample_triangle(u1, u2);
    const Vec3f p = triangle_position(tri.v0, tri.v1, tri.v2, at);
    const Vec3f n = tri.normal;
    // The context at the point only where a band's optics or partition read it.
    if (weighted || !sampling.face_absorptances) {
        const ShadingContext site = radiation_field_context(tri, g, p, at.a, at.b);
        for (int32_t k = 0; k < n_bands; ++k) {
            if (!sampling.face_absorptances) {
                const FaceOptics front = radiation_field_face_optics(
                    scene, in, tri.material_id, g, at_band(materials, site, in.band_offset + k, false));
                w.front[k] = 1.0f - front.reflectance - front.transmittance;
                if (two_sided) {
                    const FaceOptics back = radiation_field_face_optics(
                        scene, in, tri.material_id, g, at_band(materials, site, in.band_offset + k, true));
                    w.back[k] = 1.0f - back.reflectance - back.transmittance;
                }
            }
            // b. The absorption partition at the point (NaN where the field has no value).
            if (weighted) {
                const PropertyValue v = resolve_spectral_property(
                    materials, closure->slots[surface_slot::kRadiationFieldExtra],
                    at_band(materials, site, in.band_offset + k, false), quantity::kRadiationFieldExtra);
                w.partition[k] = v.valid ? v.value : NAN;
            }
        }
    }
    // c. Diffuse and scattered light on the top face, then the bottom.
    const Vec3f top_origin = p + n * kRayStart;
    trace_radiation_field_sample(scene, geometry, tracer, media, top_origin,
                                 draw_cosine_direction(sampling.top_frame, rng), w.radiance, w.throughput, rng, in,
                                 status);
    add(kFieldTop, kFieldPartitionedTop, [&](int32_t k) { return w.radiance[k] * diffuse_weight * w.front[k]; });
    const Vec3f bottom_origin = p - n * kRayStart;
    if (two_sided) {
        trace_radiation_field_sample(scene, geometry, tracer, media, bottom_origin,
                                     draw_cosine_direction(sampling.bottom_frame, rng), w.radiance, w.throughput, rng,
                                     in, status);
        add(kFieldBottom, kFieldPartitionedBottom,
            [&](int32_t k) { return w.radiance[k] * diffuse_weight * w.back[k]; });
    }
    // d. The sun on whichever face it shines on.
    if (in.sun_irradiance == nullptr) return;
    const auto sun_face = [&](Vec3f normal, Vec3f origin, const float* absorptance, int total, int partitioned_total,
                              int direct, int partitioned_direct) {
        const float c = dot(normal, in.sun_direction);
        if (!(c > 0.0f)) return;
        add(direct, partitioned_direct,
            [&](int32_t k) { return in.sun_irradiance[k] * inv_samples * c * absorptance[k]; });
        const float tau = media.sun_transmittance(origin, in.sun_direction, status);
        if (!(tau > 0.0f)) return;
        sink.add_sunlit(tau * inv_samples);
        add(total, partitioned_total,
            [&](int32_t k) { return in.sun_irradiance[k] * inv_samples * c * tau * absorptance[k]; });
    };
    sun_face(n, top_origin, w.front, kFieldTop, kFieldPartitionedTop, kFieldDirectTop, kFieldPartitionedDirectTop);
    if (two_sided) {
        sun_face(-n, bottom_origin, w.back, kFieldBottom, kFieldPartitionedBottom, kFieldDirectBottom,
                 kFieldPartitionedDirectBottom);
    }
}

}  // namespace orvik
