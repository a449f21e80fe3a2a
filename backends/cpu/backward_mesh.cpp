#include "backends/cpu/backward_mesh.h"

#include "backends/cpu/scene_shading_views.h"
#include "backends/cpu/shading/camera.h"
#include "backends/cpu/shading/field_surface.h"
#include "backends/cpu/shading/frame.h"
#include "backends/cpu/shading/pcg32.h"
#include "backends/cpu/shading/radiometer.h"
#include "backends/cpu/shading/repetition.h"
#include "backends/cpu/shading/shading_context.h"
#include "backends/cpu/shading/surface_lobes.h"
#include "core/planck.h"
#include "core/ray_offset.h"

#include <algorithm>
#include <cmath>

namespace orvik::embree {

namespace {

constexpr float kRayStart = 1e-4f;
constexpr float kRayEnd = 1e30f;
constexpr float kShadowEnd = 1e16f;
constexpr float kTerrainBackOffset = 100000.0f;
constexpr float kSmallestPdf = 1e-8f;
constexpr double kExtinguished = 1e-6;
constexpr float kRouletteCap = 0.95f;
// Cosine of the sun disk's half-angle and its solid angle (sr): a camera ray
// inside the disk sees the sun's irradiance spread over the disk.
constexpr float kSunDiskCos = 0.99998897f;
constexpr double kSunDiskSolidAngle = 6.794e-5;
// Share of a radiometer's view of the sun disk that the mixture sampler
// gives to the disk.
constexpr double kRadiometerSunWeight = 0.9806097;
constexpr float kParallel = 1e-8f;
constexpr float kTileClampMargin = 0.001f;

Vec3f to_vec(const float v[3]) { return Vec3f{v[0], v[1], v[2]}; }

// Returns the spectral table value at offset + band, 0 outside the table.
double table_value(const SpectralParamsView& params, int32_t offset, int32_t band) {
    const int64_t at = static_cast<int64_t>(offset) + band;
    return (offset >= 0 && params.contains(at, 1)) ? params.values[at] : 0.0;
}

// Whether a material is one of the four registered Surface models that the
// tracer shades.
bool is_field_surface(const SceneMaterial& m) {
    return m.type == kMaterialRegisteredSurface && builtin_surface_model(m.surface_model_id) != kSurfaceModelNone;
}

// Moves a ray that starts outside the tile (above it, or beside it) onto the
// tile: first into the tile's column where it crosses the scene top, then
// forward to the tile walls it still has to pass.
void enter_repetitive_tile(const BackwardMeshScene& view, Vec3f& o, Vec3f d) {
    const float w = view.tile_x;
    const float h = view.tile_y;
    float f = o.x;
    float e = o.y;
    if (o.z > view.top_height && d.z < -kParallel) {
        const float t = (view.top_height - o.z) / d.z;
        f = o.x + t * d.x;
        e = o.y + t * d.y;
    }
    if (f > w) {
        o.x -= std::trunc(f / w) * w;
    } else if (f < 0.0f) {
        o.x += std::trunc((w - f) / w) * w;
    }
    if (e > h) {
        o.y -= std::trunc(e / h) * h;
    } else if (e < 0.0f) {
        o.y += std::trunc((h - e) / h) * h;
    }
    float g = 0.0f;
    if (o.x > w && d.x < -kParallel) g = std::max(g, (w - o.x) / d.x);
    if (o.x < 0.0f && d.x > kParallel) g = std::max(g, -o.x / d.x);
    if (o.y > h && d.y < -kParallel) g = std::max(g, (h - o.y) / d.y);
    if (o.y < 0.0f && d.y > kParallel) g = std::max(g, -o.y / d.y);
    if (g > 0.0f) {
        o = o + g * d;
        o.x = std::clamp(o.x, kTileClampMargin, w - kTileClampMargin);
        o.y = std::clamp(o.y, kTileClampMargin, h - kTileClampMargin);
    }
}

// Returns the origin of a ray leaving `position` along `direction`, moved off
// the surface to the side the ray leaves on.
Vec3f offset_origin(const float position[3], const float normal[3], Vec3f direction) {
    const float d[3] = {direction.x, direction.y, direction.z};
    float out[3];
    offset_ray_origin(position, normal, d, out);
    return to_vec(out);
}

// Returns the entry of a per-primitive array for the hit, or `fallback` when
// the array does not cover its global primitive id.
float primitive_value(std::span<const float> values, int32_t global_primitive_id, float fallback) {
    return global_primitive_id >= 0 && static_cast<size_t>(global_primitive_id) < values.size()
               ? values[static_cast<size_t>(global_primitive_id)]
               : fallback;
}

// Adds the black-body emission of the hit: the primitive's temperature when
// the scene gives one, else the material's sunlit or shaded temperature by
// a shadow ray towards the sun when it carries the pair, else its single
// temperature; times the emissivity of each band.
void add_thermal_emission(const BackwardMeshScene& view, const SceneMaterial& material, const ClosestHit& hit,
                          const ShadingContext& site, int32_t bands, int32_t order,
                          const OpticalOutputSelection& outputs, SampleTally& sample) {
    const ThermalEvaluation base =
        evaluate_thermal_material(view.materials, material, band_context(view.materials, site, 0, hit.back_face));
    if (!base.valid) return;
    float temperature_k = base.temperature[0];
    if (hit.global_primitive_id >= 0 &&
        static_cast<size_t>(hit.global_primitive_id) < view.primitive_temperatures.size()) {
        temperature_k = view.primitive_temperatures[static_cast<size_t>(hit.global_primitive_id)];
    } else if (base.three_temperature) {
        const Vec3f origin = offset_origin(hit.position, hit.geometric_normal, view.sun_direction);
        const bool shaded = occluded_repetitive(view.occlusion, origin, view.sun_direction, kShadowEnd);
        temperature_k = shaded ? base.temperature[2] : base.temperature[1];
    }
    if (!(temperature_k > 0.0f)) return;
    for (int32_t j = 0; j < bands; ++j) {
        const ShadingContext ctx = band_context(view.materials, site, j, hit.back_face);
        const ThermalEvaluation t = evaluate_thermal_material(view.materials, material, ctx);
        if (!t.valid) continue;
        const float emissivity = primitive_value(view.primitive_emissivities, hit.global_primitive_id, t.emissivity);
        const double radiance = planck_spectral_radiance_nm(ctx.band_wavelength_nm, temperature_k);
        sample.add(j, radiance * emissivity * sample.throughput[static_cast<size_t>(j)], kEventEmission, order,
                   outputs);
    }
}

}  // namespace

BackwardMeshScene make_backward_mesh_scene(const EmbreeSceneManager& scene, bool footprint) {
    BackwardMeshScene view;
    view.scene = &scene;
    view.occlusion.scene = scene.top_level_scene();
    view.occlusion.num_repetitions = scene.repetition().num_repetitions;
    view.occlusion.scene_x_size = scene.repetition().scene_x_size;
    view.occlusion.scene_y_size = scene.repetition().scene_y_size;
    view.sensor = scene.sensor();
    const SceneEmitter& emitter = scene.emitter();
    const Vec3f sun = to_vec(emitter.direction);
    const float sun_length = length(sun);
    // A sun that was never given a direction lights nothing.
    view.sun_direction = sun_length > 0.0f && std::isfinite(sun_length) ? sun / sun_length : Vec3f{};
    view.sun_spectral_offset = emitter.spectral_offset;
    const SkySettings& sky = scene.sky();
    view.sky.isotropic_offset = sky.isotropic_offset;
    view.sky.directional_offset = sky.directional_offset;
    view.sky.hosek_wilkie_offset = sky.hosek_wilkie_offset;
    view.sky.hosek_wilkie_sun = Vec3f{sky.hw_sun_direction[0], sky.hw_sun_direction[1], sky.hw_sun_direction[2]};
    view.materials = material_tables_view(scene);
    view.fluorescence = fluorescence_inputs_view(scene);
    const ScenePrimitiveInputs& inputs = scene.primitive_inputs();
    view.mode = inputs.emission_mode();
    view.primitive_temperatures = inputs.primitive_temperatures();
    view.primitive_emissivities = inputs.primitive_emissivities();
    const std::vector<SceneMaterial>& materials = scene.materials().table().materials();
    view.material_list = materials.data();
    view.material_count = static_cast<int32_t>(materials.size());
    view.num_repetitions = scene.repetition().num_repetitions;
    view.tile_x = scene.repetition().scene_x_size;
    view.tile_y = scene.repetition().scene_y_size;
    view.top_height = scene.max_height();
    view.terrain_following = scene.terrain_following();
    view.footprint = footprint;
    return view;
}

void trace_backward_pixel_mesh(const BackwardMeshScene& view, int32_t x, int32_t y, int32_t pass, ImageTally& image,
                               int32_t bands, int32_t max_depth, int32_t rr_depth,
                               const OpticalOutputSelection& outputs, SampleTally& sample) {
    const SensorDescription& sensor = view.sensor;
    const EmbreeSceneManager& scene = *view.scene;
    const SpectralParamsView& params = view.materials.params;
    const Vec3f s = view.sun_direction;
    const uint64_t pixel = static_cast<uint64_t>(y) * static_cast<uint64_t>(sensor.width) + static_cast<uint64_t>(x);

    // 1. Seeding and camera ray.
    Pcg32 rng = pixel_stream(pixel, static_cast<uint64_t>(pass));
    const float u1 = rng.next_float();
    const float u2 = rng.next_float();
    const CameraRay camera = generate_camera_ray(sensor, x, y, u1, u2);
    if (!camera.valid) return;
    Vec3f o = camera.origin;
    Vec3f d = camera.direction;

    // 2. Neighbour rays for the texture footprint at the first hit.
    RayDifferential differential;
    if (view.footprint) differential = camera_ray_differentials(sensor, x, y, u1, u2, o, d);

    // 3. Terrain following: aim at the terrain under the point where the ray
    // meets z = 0, from far back along the view direction.
    if (view.terrain_following) {
        const float r = -o.z / d.z;
        // A horizontal view never meets z = 0: nothing to follow.
        if (std::isfinite(r)) {
            const Vec3f q{o.x + r * d.x, o.y + r * d.y, o.z};
            const ClosestHit below = scene.intersect_closest({q.x, q.y, q.z}, {0.0f, 0.0f, -1.0f}, kRayStart, kRayEnd,
                                                             false);
            if (below.hit) o = Vec3f{q.x, q.y, o.z - below.t} - kTerrainBackOffset * d;
        }
    }

    // 4. Sample tally and the radiometer's direction.
    sample.reset(bands, outputs);
    const float weight = sample_radiometer_direction(sensor, s, rng, d);
    if (weight != 1.0f) std::fill(sample.throughput.begin(), sample.throughput.end(), static_cast<double>(weight));

    // 5. Repetitive entry.
    if (view.repetitive()) enter_repetitive_tile(view, o, d);

    int32_t depth = 0;
    int32_t hits = 0;
    int32_t wraps = 0;
    const bool optical = view.mode == EmissionMode::optical;
    const bool thermal = view.mode == EmissionMode::thermal;
    const bool sif_only = view.mode == EmissionMode::sif_only;
    while (depth < max_depth) {
        ClosestHit hit = scene.intersect_closest({o.x, o.y, o.z}, {d.x, d.y, d.z}, kRayStart, kRayEnd, false);
        if (!hit.hit) {
            // 8a. Tile wrap: re-enter through the opposite wall.
            if (view.repetitive() && wraps < view.num_repetitions) {
                const WallDistance wall = tile_wall_ahead(o, d, view.tile_x, view.tile_y);
                if (wall.axis != -1) {
                    o = wrap_into_tile(o + wall.distance * d, d, wall.axis, view.tile_x, view.tile_y);
                    ++wraps;
                    continue;
                }
            }
            // 8b. Escape: the sun disk seen directly, else the sky.
            const bool sees_sun = depth == 0 && optical && dot(d, s) >= kSunDiskCos;
            const double k = (sees_sun && sensor.type == kCameraRadiometerCone) ? kRadiometerSunWeight : 1.0;
            for (int32_t j = 0; j < bands; ++j) {
                const double radiance = sees_sun   ? table_value(params, view.sun_spectral_offset, j) / kSunDiskSolidAngle
                                        : sif_only ? 0.0
                                                   : sky_radiance(params, view.sky, d, j);
                sample.add(j, k * radiance * sample.throughput[static_cast<size_t>(j)], kEventEnvironment, hits,
                           outputs);
            }
            break;
        }

        // 7a-b. The hit, with its footprint at the first one.
        ++hits;
        if (hits == 1 && differential.valid) {
            const SurfaceFootprint fp = project_ray_differentials(
                differential, to_vec(hit.position), to_vec(hit.geometric_normal), to_vec(hit.du), to_vec(hit.dv));
            if (fp.valid) {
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
        }
        const bool known_material = hit.material_id >= 0 && hit.material_id < view.material_count;
        if (!known_material) break;  // nothing to shade: the path ends black
        const SceneMaterial& material = view.material_list[hit.material_id];
        const bool field = is_field_surface(material);

        // 7c. Local frame of the shading normal (which faces the ray).
        const Vec3f n = to_vec(hit.shading_normal);
        const ShadingFrame frame = make_frame(n);
        const auto local = [&frame](Vec3f v) {
            return Vec3f{dot(frame.tangent, v), dot(frame.bitangent, v), dot(frame.normal, v)};
        };
        const Vec3f wo = local(-d);
        const ShadingContext site = make_hit_context(hit, 0, view.materials.band_wavelength(0));

        // 7d. Fluorescence of the hit face, when the scene's SIF bands are the image's.
        if (sif_only && bands == view.fluorescence.sif_bands && hit.global_primitive_id >= 0) {
            for (int32_t j = 0; j < bands; ++j) {
                const FluorescenceSample f = primitive_fluorescence(
                    view.materials, view.fluorescence, band_context(view.materials, site, j, hit.back_face));
                if (f.valid) {
                    sample.add(j, f.value * sample.throughput[static_cast<size_t>(j)], kEventEmission, hits, outputs);
                }
            }
        }

        // 7e. Thermal emission of the hit.
        if (thermal) add_thermal_emission(view, material, hit, site, bands, hits, outputs, sample);

        // 7f. Direct sunlight.
        const float ns = dot(n, s);
        if (optical && field) {
            const bool transmitter = builtin_surface_model(material.surface_model_id) == kSurfaceModelDiffuseTransmitter;
            if (transmitter ? ns != 0.0f : ns > 0.0f) {
                const Vec3f shadow_origin = offset_origin(hit.position, hit.geometric_normal, s);
                const bool blocked = occluded_repetitive(view.occlusion, shadow_origin, s, kShadowEnd);
                if (!blocked) {
                    const Vec3f ls = local(s);
                    const double cosine = std::fabs(ns);
                    for (int32_t j = 0; j < bands; ++j) {
                        const double f = evaluate_field_surface(view.materials, material, j, wo, ls, hit.back_face,
                                                                false, site, true);
                        const double e = table_value(params, view.sun_spectral_offset, j);
                        sample.add(j, e * f * sample.throughput[static_cast<size_t>(j)] * cosine, kEventSurface, hits,
                                   outputs);
                    }
                }
            }
        }

        // 7g. Scattering direction; the sampler takes the draws in reverse.
        const Uniform3 a = rng.next3();
        Vec3f wi{0.0f, 0.0f, 1.0f};
        float pdf = 1.0f;
        if (field) {
            FieldScatteringRequest request;
            request.view = &view.materials;
            request.material = &material;
            request.site = &site;
            request.has_hit = true;
            request.side = hit.back_face;
            // In thermal mode the optical closure may be absent: only the
            // direction is drawn, the lobe of 1 - emissivity weighs it.
            request.direction_only = thermal ? 1 : 0;
            request.first = wo;
            set_scattering_uniforms(request, a);
            sample_field_surface_scattering(request);
            wi = request.sample.direction;
            pdf = request.pdf;
            // Too small a density would blow the weight up: end the path.
            if (!(pdf >= kSmallestPdf)) break;
        }
        if (wi.z == 0.0f) break;

        // 7h. Throughput.
        bool alive = false;
        const double cosine_over_pdf = std::fabs(wi.z) / static_cast<double>(pdf);
        for (int32_t j = 0; j < bands; ++j) {
            const double f = field ? evaluate_field_surface(view.materials, material, j, wo, wi, hit.back_face,
                                                            thermal, site, true)
                                   : 0.0;
            double& t = sample.throughput[static_cast<size_t>(j)];
            t = f * cosine_over_pdf * t;
            alive = alive || t > kExtinguished;
        }
        if (!alive) break;

        // 7i. Russian roulette.
        if (depth >= rr_depth) {
            double largest = 0.0;
            for (int32_t j = 0; j < bands; ++j) largest = std::max(largest, sample.throughput[static_cast<size_t>(j)]);
            const float q = std::min(kRouletteCap, static_cast<float>(largest));
            if (rng.next_float() >= q) break;
            for (int32_t j = 0; j < bands; ++j) sample.throughput[static_cast<size_t>(j)] /= q;
        }

        // 7j-k. Continue from the hit.
        d = normalize(frame.to_world(wi));
        o = offset_origin(hit.position, hit.geometric_normal, d);
        ++depth;
    }

    // 9. The sample joins its pixel however the path ended.
    image.accumulate(pixel, bands, sample, outputs);
}

}  // namespace orvik::embree
