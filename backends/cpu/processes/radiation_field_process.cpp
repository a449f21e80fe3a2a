#include "backends/cpu/processes/radiation_field_process.h"
#include "core/shading/scene_trace.h"

#include "backends/cpu/runtime/kernel_results.h"
#include "backends/cpu/runtime/run_frame.h"
#include "backends/cpu/scene/scene_shading_views.h"
#include "core/shading/frame.h"
#include "core/shading/sampling.h"
#include "core/shading/free_path.h"
#include "core/shading/material_closure.h"
#include "core/shading/property_resolution.h"
#include "core/shading/repetition.h"
#include "core/shading/surface_lobes.h"
#include "core/shading/surface_scatter.h"
#include "backends/cpu/scene/sky_transmittance.h"
#include "core/device/constants.h"
#include "core/transport_failure.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <stdexcept>

namespace orvik::embree {

namespace {

constexpr int kMaxSegments = 128;
constexpr float kNoHitDistance = 1e16f;
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
// Far end of a sun visibility query, as the boundary walk searches.
constexpr float kSunVisibilityFar = 1e30f;

// The per-band output arrays of a run, as a primitive's sums are kept.
enum OutputArray : int {
    kTop,
    kBottom,
    kDirectTop,
    kDirectBottom,
    kPartitionedTop,
    kPartitionedBottom,
    kPartitionedDirectTop,
    kPartitionedDirectBottom,
    kOutputArrays
};

double seconds_since(std::chrono::steady_clock::time_point start) {
    const auto elapsed = std::chrono::steady_clock::now() - start;
    return static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count()) / 1e9;
}

// Returns the shading context of the point with barycentrics (a, b) on
// triangle i, facing its geometric normal.
ShadingContext triangle_context(const WorldTriangle& tri, int32_t i, Vec3f position, float a, float b) {
    ShadingContext ctx;
    ctx.position = position;
    ctx.geometric_normal = load_vec3(tri.normal.data());
    ctx.shading_normal = ctx.geometric_normal;
    const float w = 1.0f - a - b;
    ctx.uv[0] = w * tri.uv0[0] + a * tri.uv1[0] + b * tri.uv2[0];
    ctx.uv[1] = w * tri.uv0[1] + a * tri.uv1[1] + b * tri.uv2[1];
    ctx.has_uv = tri.has_texcoords;
    ctx.primitive_id = tri.triangle_index;
    ctx.global_primitive_id = i;
    ctx.instance_index = tri.instance_index;
    ctx.material_id = tri.material_id;
    return ctx;
}

// Returns ctx set to band b (with the scene's wavelength) and the side.
ShadingContext at_band(const MaterialTablesView& materials, ShadingContext ctx, int32_t band, bool back_side) {
    ctx.band = band;
    ctx.band_wavelength_nm = materials.band_wavelength(band);
    ctx.back_face = back_side ? 1 : 0;
    return ctx;
}

// Adds the sky radiance (W m^-2 sr^-1) towards the unit direction d, times
// the throughput, to every band of radiance.
void add_sky(const SceneTables& tables, const RadiationFieldInputs& in, Vec3f d, const float* throughput,
             float* radiance) {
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
    const EmissionSceneView emission = emission_scene_view(tables);
    for (int32_t b = 0; b < in.n_bands; ++b) {
        radiance[b] += static_cast<float>(sky_radiance(emission.params, emission.sky, d, b)) * throughput[b];
    }
}

// Returns the sun's transmittance from origin to the sky. Without media and
// tile walls the walk ends at the first surface it meets, so an occlusion
// query, which stops at any surface, gives the same answer for less.
float sun_transmittance(const MediumBoundaryScene& bounds, const EmbreeTracer& tracer, Vec3f origin, Vec3f sun,
                        uint32_t& status) {
    if (bounds.scene != nullptr && bounds.media.count <= 0 && bounds.num_repetitions <= 0) {
        return tracer.occluded(origin, sun, kSunVisibilityFar) ? 0.0f : 1.0f;
    }
    return sky_transmittance(bounds, origin, sun, status);
}

RegionStack regions_at(const MediumBoundaryScene& bounds, Vec3f origin, Vec3f d, uint32_t& status) {
    return bounds.media.count > 0 ? query_active_regions(bounds, origin, d, 0.0f, status) : RegionStack{};
}

int32_t material_medium(const EmbreeTracer& tracer, int32_t material_id) {
    return material_id >= 0 ? tracer.boundary_medium_of_material(material_id) : -1;
}

}  // namespace

FaceOptics radiation_field_face_optics(const SceneTables& tables, const MaterialTablesView& materials,
                                       const RadiationFieldInputs& in, int32_t material_id, int32_t g,
                                       const ShadingContext& ctx) {
    if (material_id >= 0 && material_id < tables.material_count) {
        const SceneMaterial& material = tables.materials[material_id];
        const int32_t model = builtin_surface_model(material.surface_model_id);
        if (material.type == kMaterialRegisteredSurface &&
            (model == kSurfaceModelLambertian || model == kSurfaceModelDiffuseTransmitter)) {
            const ClosureEvaluation e = evaluate_surface_closure(materials, material, ctx);
            if (!e.valid) return FaceOptics{kNaN, kNaN};
            return FaceOptics{e.side_reflectance, e.transmittance};
        }
    }
    const size_t at = static_cast<size_t>(ctx.band) * in.n_primitives + static_cast<size_t>(g);
    float r = 0.0f;
    float t = 0.0f;
    if (in.sw_reflectance != nullptr && in.sw_back_reflectance != nullptr && in.sw_transmittance != nullptr) {
        r = ctx.back_face ? in.sw_back_reflectance[at] : in.sw_reflectance[at];
        t = in.sw_transmittance[at];
    } else if (in.sw_albedos != nullptr) {
        r = in.sw_albedos[at];
    }
    return clamped_face_optics(r, t);
}

void trace_radiation_field_sample(const SceneTables& tables, const EmbreeTracer& tracer,
                                  const MaterialTablesView& materials, const MediumBoundaryScene& bounds, Vec3f origin,
                                  Vec3f direction, float* radiance, float* throughput, Pcg32& rng,
                                  const RadiationFieldInputs& in, uint32_t& status) {
    const int32_t bands = in.n_bands;
    std::fill(radiance, radiance + bands, 0.0f);
    std::fill(throughput, throughput + bands, 1.0f);
    if (in.max_depth < 0) return;
    const std::span<const WorldTriangle> triangles{tables.triangles, static_cast<size_t>(tables.primitive_count)};
    const HitTables hits = hit_tables(tables);
    Vec3f o = origin;
    Vec3f d = direction;
    RegionStack regions = regions_at(bounds, o, d, status);
    const SceneHeights heights = scene_heights(bounds);
    int32_t bounces = 0;
    int32_t wraps = 0;
    for (int segment = 0; segment < kMaxSegments && bounces <= in.max_depth && status == 0; ++segment) {
        // What lies ahead: a surface, a medium boundary or a tile wall.
        const ClosestHit hit = trace_closest_hit(hits, tracer, o, d, kRayStart, 1e30f, false);
        const WallDistance wall =
            tile_wall_ahead(o, d, bounds.scene_x_size, bounds.scene_y_size, heights, regions.depth);
        const int32_t medium = hit.hit ? material_medium(tracer, hit.material_id) : -1;
        const bool wrap = tile_wall_first(wall, wraps, bounds.num_repetitions, hit.hit, hit.t, medium >= 0);
        // Beer-Lambert through the active media up to the event.
        float segment_length = hit.hit ? hit.t : kNoHitDistance;
        if (wrap) segment_length = std::min(segment_length, wall.distance);
        if (regions.depth > 0 && segment_length < 1e8f) {
            const float extinction = region_stack_extinction(regions.region_ids, regions.depth, bounds.media, d);
            const float attenuation = std::exp(-segment_length * extinction);
            for (int32_t b = 0; b < bands; ++b) throughput[b] *= attenuation;
        }
        // Wrap into the tile through the opposite wall.
        if (wrap) {
            o = wrap_into_tile(o + d * wall.distance, d, wall.axis, bounds.scene_x_size, bounds.scene_y_size) +
                d * kRayStepOff;
            ++wraps;
            --segment;  // wraps are bounded by the repetitions, not by the segments
            regions = regions_at(bounds, o, d, status);
            continue;
        }
        // Escape to the sky.
        if (!hit.hit) {
            add_sky(tables, in, d, throughput, radiance);
            return;
        }
        const Vec3f position = load_vec3(hit.position);
        // Medium boundary: enter or leave its region, no bounce.
        if (medium >= 0) {
            if (!apply_crossing(regions, medium, hit.instance_index)) return;
            o = position + d * kRayStepOff;
            continue;
        }
        // Surface interaction.
        if (bounces == in.max_depth) return;
        ++bounces;
        const int32_t g = hit.global_primitive_id;
        if (g < 0 || static_cast<size_t>(g) >= triangles.size()) return;
        const WorldTriangle& tri = triangles[static_cast<size_t>(g)];
        Vec3f n = load_vec3(tri.normal.data());
        const bool back_side = dot(d, n) > 0.0f;
        if (back_side) n = -n;
        ShadingContext site = make_hit_context(hit, 0, 0.0f);
        // Sun visibility from the hit.
        const float cos_sun = dot(n, in.sun_direction);
        const float tau =
            (in.sun_irradiance != nullptr && std::fabs(cos_sun) > 0.0f)
                ? sun_transmittance(bounds, tracer, position + in.sun_direction * kRayStepOff, in.sun_direction, status)
                : 0.0f;
        // Direct sun per band, and the largest reflectance and transmittance.
        float max_r = 0.0f;
        float max_t = 0.0f;
        for (int32_t b = 0; b < bands; ++b) {
            const FaceOptics f = radiation_field_face_optics(tables, materials, in, tri.material_id, g,
                                                             at_band(materials, site, b, back_side));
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
            const FaceOptics f = radiation_field_face_optics(tables, materials, in, tri.material_id, g,
                                                             at_band(materials, site, b, back_side));
            return (reflect ? f.reflectance : f.transmittance) / chance;
        };
        if (!update_path_weights(throughput, bands, factor, 1e-6f, false, rng)) return;
        // Next direction and origin.
        d = draw_cosine_direction(reflect ? n : -n, rng);
        o = position + d * kRayStepOff;
        regions = regions_at(bounds, o, d, status);
        wraps = 0;
    }
}

MultibandEnergyBalanceResult run_radiation_field_process(const RadiationFieldRequest& request,
                                                         const SceneTables& tables, const EmbreeTracer& tracer,
                                                         const backend::FieldProgramSelection& selection) {
    const int32_t n_bands = request.n_bands;
    const int32_t n_samples = request.n_samples;
    const bool two_sided = request.two_sided;
    const float* sun_irradiance = request.sun_irradiance.values;
    const auto start = std::chrono::steady_clock::now();
    MultibandEnergyBalanceResult result;
    result.execution = native_execution_record(kNativeBackendEmbree, kNativeWorkflowRadiationFieldProcess,
                                               kRadiationFieldExecutor, &selection, 0.0);
    ExecutionRecord& record = result.execution;

    // Output sizes.
    const bool partition = (selection.compiler.quantities & (std::uint64_t{1} << 6)) != 0;
    const auto n_primitives = static_cast<uint32_t>(std::max(tables.primitive_count, 0));
    const size_t bands = n_bands > 0 ? static_cast<size_t>(n_bands) : 0;
    const size_t per_band = bands * n_primitives;
    result.top.assign(per_band, 0.0f);
    result.direct_top.assign(per_band, 0.0f);
    if (two_sided) {
        result.bottom.assign(per_band, 0.0f);
        result.direct_bottom.assign(per_band, 0.0f);
    }
    if (partition) {
        result.partitioned_top.assign(per_band, 0.0f);
        result.partitioned_direct_top.assign(per_band, 0.0f);
        if (two_sided) {
            result.partitioned_bottom.assign(per_band, 0.0f);
            result.partitioned_direct_bottom.assign(per_band, 0.0f);
        }
        result.partition_valid.assign(n_primitives, 0);
    }
    result.sunlit_fraction.assign(n_primitives, 0.0f);
    // Nothing to trace.
    if (n_primitives == 0 || bands == 0) {
        record.dispatch_seconds = seconds_since(start);
        return result;
    }

    // Workers over the primitives.
    RadiationFieldInputs in;
    in.n_bands = n_bands;
    in.max_depth = request.max_depth;
    in.sun_irradiance = sun_irradiance;
    in.sky_diffuse_radiance = request.sky_diffuse_radiance.values;
    in.sky_directional_table = request.sky_directional_table.values;
    const float sun_dir_x = request.sun_dir[0];
    const float sun_dir_y = request.sun_dir[1];
    const float sun_dir_z = request.sun_dir[2];
    const float inv_length = 1.0f / std::sqrt(sun_dir_x * sun_dir_x + sun_dir_y * sun_dir_y + sun_dir_z * sun_dir_z);
    in.sun_direction = Vec3f{sun_dir_x * inv_length, sun_dir_y * inv_length, sun_dir_z * inv_length};
    in.sw_albedos = request.sw_albedos.values;
    in.sw_reflectance = request.sw_reflectance.values;
    in.sw_back_reflectance = request.sw_back_reflectance.values;
    in.sw_transmittance = request.sw_transmittance.values;
    in.n_primitives = n_primitives;

    const std::span<const WorldTriangle> triangles{tables.triangles, static_cast<size_t>(tables.primitive_count)};
    const MaterialTablesView materials = material_tables_view(tables);
    const MediumBoundaryScene bounds = medium_boundary_scene(tables, tracer.scene);
    const float diffuse_weight = kPiF / static_cast<float>(n_samples);
    const float inv_samples = 1.0f / static_cast<float>(n_samples);
    const unsigned workers = run_worker_count(request.num_threads, n_primitives);

    // The output arrays, in the order of their sums in a worker's scratch.
    std::vector<float>* const outputs[kOutputArrays] = {&result.top,
                                                        &result.bottom,
                                                        &result.direct_top,
                                                        &result.direct_bottom,
                                                        &result.partitioned_top,
                                                        &result.partitioned_bottom,
                                                        &result.partitioned_direct_top,
                                                        &result.partitioned_direct_bottom};
    const auto process_primitive = [&](int32_t i, float* radiance, float* throughput, float* part, float* a_front,
                                       float* a_back, float* sums, uint32_t& status) {
        const WorldTriangle& tri = triangles[static_cast<size_t>(i)];
        if (material_medium(tracer, tri.material_id) >= 0) return;  // a medium boundary
        const SurfaceClosure* closure = (tri.material_id >= 0 && tri.material_id < tables.material_count)
                                            ? materials.surface_closure(tables.materials[tri.material_id].closure_index)
                                            : nullptr;
        const bool weighted =
            partition && closure != nullptr && closure->slots[surface_slot::kRadiationFieldExtra] >= 0;
        if (weighted) result.partition_valid[static_cast<size_t>(i)] = 1;
        const Vec3f n = load_vec3(tri.normal.data());
        const ShadingFrame top_frame = make_frame(n);
        const ShadingFrame bottom_frame = make_frame(-n);
        // The primitive's elements are summed in the worker's scratch, in
        // sample order, and stored once at the end: the elements of
        // neighbouring primitives share cache lines across workers.
        std::fill(sums, sums + kOutputArrays * bands, 0.0f);
        float sunlit = 0.0f;
        // Adds value to band b of output `out` and, weighted, of `partitioned`.
        const auto add = [&](int out, int partitioned, int32_t b, float value) {
            sums[static_cast<size_t>(out) * bands + static_cast<size_t>(b)] += value;
            if (weighted) {
                sums[static_cast<size_t>(partitioned) * bands + static_cast<size_t>(b)] +=
                    value * part[static_cast<size_t>(b)];
            }
        };
        for (int32_t s = 0; s < n_samples && status == 0; ++s) {
            if (s % 256 == 255 && run_stop_requested()) return;
            Pcg32 rng = sample_stream(static_cast<uint64_t>(i), static_cast<uint64_t>(s), 1ULL);
            // a. The sample point and its absorptances per band and face.
            const float u1 = rng.next_float();
            const float u2 = rng.next_float();
            const TrianglePoint at = sample_triangle(u1, u2);
            const Vec3f p = triangle_position(load_vec3(tri.vertex0.data()), load_vec3(tri.vertex1.data()),
                                              load_vec3(tri.vertex2.data()), at);
            const ShadingContext site = triangle_context(tri, i, p, at.a, at.b);
            for (int32_t k = 0; k < n_bands; ++k) {
                const auto kk = static_cast<size_t>(k);
                const FaceOptics front = radiation_field_face_optics(tables, materials, in, tri.material_id, i,
                                                                     at_band(materials, site, k, false));
                a_front[kk] = 1.0f - front.reflectance - front.transmittance;
                if (two_sided) {
                    const FaceOptics back = radiation_field_face_optics(tables, materials, in, tri.material_id, i,
                                                                        at_band(materials, site, k, true));
                    a_back[kk] = 1.0f - back.reflectance - back.transmittance;
                }
                // b. The absorption partition at the point (NaN where the field has no value).
                if (weighted) {
                    const PropertyValue v =
                        resolve_spectral_property(materials, closure->slots[surface_slot::kRadiationFieldExtra],
                                                  at_band(materials, site, k, false), quantity::kRadiationFieldExtra);
                    part[kk] = v.valid ? v.value : kNaN;
                }
            }
            // c. Diffuse and scattered light on the top face, then the bottom.
            const Vec3f top_origin = p + n * kRayStart;
            trace_radiation_field_sample(tables, tracer, materials, bounds, top_origin,
                                         draw_cosine_direction(top_frame, rng), radiance, throughput, rng, in, status);
            for (int32_t k = 0; k < n_bands; ++k) {
                add(kTop, kPartitionedTop, k, radiance[k] * diffuse_weight * a_front[k]);
            }
            const Vec3f bottom_origin = p - n * kRayStart;
            if (two_sided) {
                trace_radiation_field_sample(tables, tracer, materials, bounds, bottom_origin,
                                             draw_cosine_direction(bottom_frame, rng), radiance, throughput, rng, in,
                                             status);
                for (int32_t k = 0; k < n_bands; ++k) {
                    add(kBottom, kPartitionedBottom, k, radiance[k] * diffuse_weight * a_back[k]);
                }
            }
            // d. The sun on whichever face it shines on.
            if (sun_irradiance == nullptr) continue;
            const auto sun_face = [&](Vec3f normal, Vec3f origin, const float* absorptance, int total,
                                      int partitioned_total, int direct, int partitioned_direct) {
                const float c = dot(normal, in.sun_direction);
                if (!(c > 0.0f)) return;
                for (int32_t k = 0; k < n_bands; ++k) {
                    add(direct, partitioned_direct, k, sun_irradiance[k] * inv_samples * c * absorptance[k]);
                }
                const float tau = sun_transmittance(bounds, tracer, origin, in.sun_direction, status);
                if (!(tau > 0.0f)) return;
                sunlit += tau * inv_samples;
                for (int32_t k = 0; k < n_bands; ++k) {
                    add(total, partitioned_total, k, sun_irradiance[k] * inv_samples * c * tau * absorptance[k]);
                }
            };
            sun_face(n, top_origin, a_front, kTop, kPartitionedTop, kDirectTop, kPartitionedDirectTop);
            if (two_sided) {
                sun_face(-n, bottom_origin, a_back, kBottom, kPartitionedBottom, kDirectBottom,
                         kPartitionedDirectBottom);
            }
        }
        // Outputs the run does not return are empty.
        for (int a = 0; a < kOutputArrays; ++a) {
            std::vector<float>& out = *outputs[a];
            if (out.empty()) continue;
            for (size_t b = 0; b < bands; ++b) out[b * n_primitives + static_cast<size_t>(i)] = sums[a * bands + b];
        }
        result.sunlit_fraction[static_cast<size_t>(i)] = sunlit;
    };

    // Each worker claims primitives a block at a time and writes only their
    // elements; a region query's capacity failure stops every worker. Scratch per worker: radiance, throughput,
    // partition and the two faces' absorptances, bands values each, then the primitive's sums.
    WorkerRows<float> scratch(workers, (5 + kOutputArrays) * static_cast<int64_t>(bands));
    RunPlan run;
    run.items = n_primitives;
    run.stage_items = n_primitives;
    run.workers = workers;
    run.deal = ItemDeal::claimed;
    run.block = claimed_float_block(n_primitives, workers);
    const uint32_t failure = run_frame(run, [&](unsigned t, int64_t i) {
        float* w = scratch.row(t);
        uint32_t status = 0;
        process_primitive(static_cast<int32_t>(i), w, w + bands, w + 2 * bands, w + 3 * bands, w + 4 * bands,
                          w + 5 * bands, status);
        return status;
    });
    result.native_error_flags = transport_failure_flags(failure);
    if (result.native_error_flags != 0) {
        // Half-finished sums are no result: every array goes back to zero.
        for (auto* v : {&result.top, &result.bottom, &result.direct_top, &result.direct_bottom, &result.partitioned_top,
                        &result.partitioned_bottom, &result.partitioned_direct_top, &result.partitioned_direct_bottom,
                        &result.sunlit_fraction}) {
            std::fill(v->begin(), v->end(), 0.0f);
        }
        std::fill(result.partition_valid.begin(), result.partition_valid.end(), 0);
    }
    record.dispatch_seconds = seconds_since(start);
    return result;
}

}  // namespace orvik::embree
