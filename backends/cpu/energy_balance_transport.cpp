/*
 * Estimates by Monte Carlo the irradiance on the faces of scene triangles, in one shortwave or
 * longwave band. run_energy_balance deals primitives to workers; for each sample it draws a point
 * on the triangle, and face_sample sends one cosine-weighted ray from it and adds the direct sun
 * where the band has it. trace_energy_balance_sample turns that ray into a radiance: the sky's on
 * a miss, otherwise the emission or the once-reflected light of the primitive hit, with no further
 * bounce. Workers share the inputs and tables read-only and write to their own buffers, which are
 * summed at the end.
 */
#include "backends/cpu/energy_balance_transport.h"

#include "backends/cpu/run_frame.h"
#include "backends/cpu/scene_trace.h"
#include "backends/cpu/shading/frame.h"
#include "backends/cpu/shading/grey_body.h"
#include "backends/cpu/shading/sampling.h"
#include "backends/cpu/shading/pcg32.h"
#include "core/device/constants.h"

#include <cmath>
#include <span>
#include <stdexcept>

namespace orvik::embree {

namespace {

constexpr float kFar = 1e30f;

// Emitted longwave radiance (W m^-2 sr^-1) of primitive g: grey body at the
// primitive's temperature, else its material's params[2].
float primitive_emission(const SceneTables& tables, int32_t g) {
    const std::span<const float> temperatures{tables.primitive_temperatures,
                                              static_cast<size_t>(tables.primitive_temperature_count)};
    const std::span<const float> emissivities{tables.primitive_emissivities,
                                              static_cast<size_t>(tables.primitive_emissivity_count)};
    const auto index = static_cast<size_t>(g);
    float temperature = 0.0f;
    // The temperature table may be shorter than the scene: primitives past its end take the
    // material value, and the temperature stays 0 when g or its material is out of range.
    if (!temperatures.empty() && g >= 0 && index < temperatures.size()) {
        temperature = temperatures[index];
    } else if (g >= 0 && g < tables.primitive_count) {
        const int32_t m = tables.triangles[index].material_id;
        if (m >= 0 && m < tables.material_count) {
            temperature = tables.materials[m].params[2];
        }
    }
    // Looked up apart from the temperature, so a primitive may have its own temperature and still
    // use the default emissivity of 0.97.
    const float emissivity = (!emissivities.empty() && g >= 0 && index < emissivities.size())
                                 ? emissivities[index]
                                 : kDefaultSurfaceEmissivity;
    return grey_body_radiance(emissivity, temperature);
}

// Sky and sun light reflected once by the Lambertian primitive g (W m^-2
// sr^-1). The sun's visibility is decided at the triangle's centroid.
float reflected_shortwave(const SceneTables& tables, const EmbreeTracer& tracer, int32_t g,
                          const EnergyBalanceInputs& inputs) {
    if (inputs.sw_albedos == nullptr || g < 0 || g >= tables.primitive_count) {
        return 0.0f;
    }
    const float albedo = inputs.sw_albedos[g];
    if (!(albedo > 0.0f)) {
        return 0.0f;
    }
    const float sky = inputs.sky_diffuse_radiance != nullptr ? inputs.sky_diffuse_radiance[0] : 0.0f;
    // An isotropic sky of radiance L gives irradiance pi L, and a Lambertian surface returns
    // albedo / pi of it, so the factors cancel to albedo times L. No ray tests whether the sky is
    // hidden.
    float radiance = albedo * sky;
    if (inputs.sun_irradiance != nullptr && inputs.sun_irradiance[0] > 0.0f) {
        const WorldTriangle& tri = tables.triangles[g];
        const Vec3f n = load_vec3(tri.normal.data());
        const float h = dot(n, inputs.sun_direction);
        // A zero sun direction makes h NaN, which fails this test.
        if (std::fabs(h) > 0.0f) {
            const Vec3f centroid =
                (load_vec3(tri.vertex0.data()) + load_vec3(tri.vertex1.data()) + load_vec3(tri.vertex2.data())) / 3.0f;
            // Starts on the side of the triangle that faces the sun, to keep the triangle from
            // shadowing itself; with h = -0.5 the point moves against the normal.
            const Vec3f start = centroid + n * (h >= 0.0f ? kRayStart : -kRayStart);
            if (!tracer.occluded(start, inputs.sun_direction, kFar)) {
                // With albedo 0.5, irradiance 1000 and |h| = 0.8 this adds 0.5 x 0.3183 x 1000 x
                // 0.8, about 127.3.
                radiance += albedo * kInvPiF * inputs.sun_irradiance[0] * std::fabs(h);
            }
        }
    }
    return radiance;
}

// One face of one sample point: the cosine-weighted diffuse ray from the
// next two draws and, for band_type 0, the direct sun. Returns the face's
// contribution (W m^-2) for weight pi / n_samples.
float face_sample(const SceneTables& tables, const EmbreeTracer& tracer, Vec3f point, Vec3f normal, Pcg32& rng,
                  float sample_weight, float inv_samples, const EnergyBalanceInputs& inputs) {
    const Vec3f direction = draw_cosine_direction(normal, rng);
    const Vec3f origin = point + normal * kRayStart;
    // Cosine-weighted directions have density cos / pi, which cancels the cosine and leaves pi /
    // n_samples per ray: a uniform sky of radiance 100 with 4 samples adds 78.5 each, 314.2 in
    // all.
    float value = trace_energy_balance_sample(tables, tracer, origin, direction, inputs) * sample_weight;
    if (inputs.band_type == 0 && inputs.sun_irradiance != nullptr && inputs.sun_irradiance[0] > 0.0f) {
        const float c = dot(inputs.sun_direction, normal);
        if (c > 0.0f && !tracer.occluded(origin, inputs.sun_direction, kFar)) {
            // The sun term is already an irradiance, so it is averaged over the samples without
            // the factor pi. With c = 0.5, irradiance 1000 and 4 unshadowed samples, each adds 125
            // and the face gets 500.
            value += c * inputs.sun_irradiance[0] * inv_samples;
        }
    }
    return value;
}

}  // namespace

float trace_energy_balance_sample(const SceneTables& tables, const EmbreeTracer& tracer, Vec3f origin, Vec3f direction,
                                  const EnergyBalanceInputs& inputs) {
    const ClosestHit hit = trace_closest_hit(hit_tables(tables), tracer, origin, direction, kRayStart, kFar, false);
    if (!hit.hit) {
        if (inputs.band_type == 1) {
            return inputs.sky_lw_radiance;
        }
        return inputs.sky_diffuse_radiance != nullptr ? inputs.sky_diffuse_radiance[0] : 0.0f;
    }
    if (inputs.band_type == 1) {
        return primitive_emission(tables, hit.global_primitive_id);
    }
    return reflected_shortwave(tables, tracer, hit.global_primitive_id, inputs);
}

MultibandEnergyBalanceResult run_energy_balance(const EmbreeSceneManager& scene, int32_t n_samples,
                                                int32_t /*max_depth*/, int32_t band_type, const float* sun_irradiance,
                                                const float* sky_diffuse_radiance, float sky_lw_radiance,
                                                float sun_dir_x, float sun_dir_y, float sun_dir_z, bool two_sided,
                                                const float* sw_albedos, const float* /*sw_reflectance*/,
                                                const float* /*sw_back_reflectance*/, const float* /*sw_transmittance*/,
                                                int32_t num_threads) {
    MultibandEnergyBalanceResult result;
    const uint32_t n_primitives = scene.n_primitives();
    // Sized before the early return, so an empty scene gives empty results even when it has not
    // been built.
    result.top.assign(n_primitives, 0.0f);
    if (two_sided) {
        result.bottom.assign(n_primitives, 0.0f);
    }
    if (n_primitives == 0) {
        return result;
    }
    // Every query below needs the Embree scenes; refuse before any worker starts.
    scene.require_built();
    const unsigned workers = run_worker_count(num_threads, n_primitives);

    EnergyBalanceInputs inputs;
    inputs.band_type = band_type;
    inputs.sun_irradiance = sun_irradiance;
    inputs.sky_diffuse_radiance = sky_diffuse_radiance;
    inputs.sky_lw_radiance = sky_lw_radiance;
    // A zero sun vector gives 0 times infinity, NaN in each component; the sun tests on h and c
    // then fail, and no direct or reflected sun is added. A vector (0, 3, 4) becomes (0, 0.6,
    // 0.8).
    const float inv_length = 1.0f / std::sqrt(sun_dir_x * sun_dir_x + sun_dir_y * sun_dir_y + sun_dir_z * sun_dir_z);
    inputs.sun_direction = Vec3f{sun_dir_x * inv_length, sun_dir_y * inv_length, sun_dir_z * inv_length};
    inputs.sw_albedos = sw_albedos;

    const SceneTables tables = scene.tables();
    const EmbreeTracer tracer = scene.tracer();
    const float sample_weight = kPiF / static_cast<float>(n_samples);
    const float inv_samples = 1.0f / static_cast<float>(n_samples);
    // One full-length buffer per worker lets them accumulate without locks, at a cost of workers x
    // n_primitives floats per face.
    std::vector<std::vector<float>> top(workers, std::vector<float>(n_primitives, 0.0f));
    std::vector<std::vector<float>> bottom(two_sided ? workers : 0, std::vector<float>(n_primitives, 0.0f));
    const EmbreeSceneManager::QueryPin pin(scene);

    // Workers claim primitives one at a time; each sample seeds its stream
    // from its primitive and index.
    RunPlan run;
    run.items = n_primitives;
    run.stage_items = n_primitives;
    run.workers = workers;
    run.deal = ItemDeal::claimed;
    run_frame(run, [&](unsigned t, int64_t item) {
        const auto i = static_cast<int32_t>(item);
        const WorldTriangle& tri = tables.triangles[i];
        if (tracer.boundary_medium_of_material(tri.material_id) >= 0) {
            return uint32_t{0};  // the boundary of an optical turbid medium
        }
        const Vec3f n = load_vec3(tri.normal.data());
        for (int32_t s = 0; s < n_samples; ++s) {
            Pcg32 rng = sample_stream(static_cast<uint64_t>(i), static_cast<uint64_t>(s),
                                      static_cast<uint64_t>(i) * 7919ULL + 1ULL);
            // Draw order is part of the result: two draws place the point, the next two aim the
            // top ray and the last two the bottom ray, so turning two_sided on leaves the top
            // values unchanged.
            const float u1 = rng.next_float();
            const float u2 = rng.next_float();
            const Vec3f p = triangle_position(load_vec3(tri.vertex0.data()), load_vec3(tri.vertex1.data()),
                                              load_vec3(tri.vertex2.data()), sample_triangle(u1, u2));
            top[t][static_cast<size_t>(i)] +=
                face_sample(tables, tracer, p, n, rng, sample_weight, inv_samples, inputs);
            if (two_sided) {
                bottom[t][static_cast<size_t>(i)] +=
                    face_sample(tables, tracer, p, -n, rng, sample_weight, inv_samples, inputs);
            }
        }
        return uint32_t{0};
    });

    // Entries for primitives a worker did not claim are still 0, so the sum just gathers the
    // values, whichever worker computed them.
    for (unsigned t = 0; t < workers; ++t) {
        for (uint32_t j = 0; j < n_primitives; ++j) {
            result.top[j] += top[t][j];
            if (two_sided) {
                result.bottom[j] += bottom[t][j];
            }
        }
    }
    return result;
}

}  // namespace orvik::embree
