#include "backends/cpu/energy_balance_transport.h"

#include "backends/cpu/parallel_for.h"
#include "backends/cpu/shading/frame.h"
#include "backends/cpu/shading/grey_body.h"
#include "backends/cpu/shading/sampling.h"
#include "backends/cpu/shading/pcg32.h"
#include "core/device/constants.h"

#include <atomic>
#include <cmath>
#include <stdexcept>

namespace orvik::embree {

namespace {

constexpr float kFar = 1e30f;

// Emitted longwave radiance (W m^-2 sr^-1) of primitive g: grey body at the
// primitive's temperature, else its material's params[2].
float primitive_emission(const EmbreeSceneManager& scene, const std::vector<WorldTriangle>& triangles, int32_t g) {
    const auto& temperatures = scene.primitive_inputs().primitive_temperatures();
    const auto& emissivities = scene.primitive_inputs().primitive_emissivities();
    const auto index = static_cast<size_t>(g);
    float temperature = 0.0f;
    if (!temperatures.empty() && g >= 0 && index < temperatures.size()) {
        temperature = temperatures[index];
    } else if (g >= 0 && index < triangles.size()) {
        const auto& materials = scene.materials().table().materials();
        const int32_t m = triangles[index].material_id;
        if (m >= 0 && static_cast<size_t>(m) < materials.size()) {
            temperature = materials[static_cast<size_t>(m)].params[2];
        }
    }
    const float emissivity = (!emissivities.empty() && g >= 0 && index < emissivities.size())
                                 ? emissivities[index]
                                 : kDefaultSurfaceEmissivity;
    return grey_body_radiance(emissivity, temperature);
}

// Sky and sun light reflected once by the Lambertian primitive g (W m^-2
// sr^-1). The sun's visibility is decided at the triangle's centroid.
float reflected_shortwave(const EmbreeSceneManager& scene, const std::vector<WorldTriangle>& triangles, int32_t g,
                          const EnergyBalanceInputs& inputs) {
    if (inputs.sw_albedos == nullptr || g < 0 || static_cast<size_t>(g) >= triangles.size()) {
        return 0.0f;
    }
    const float albedo = inputs.sw_albedos[g];
    if (!(albedo > 0.0f)) {
        return 0.0f;
    }
    const float sky = inputs.sky_diffuse_radiance != nullptr ? inputs.sky_diffuse_radiance[0] : 0.0f;
    float radiance = albedo * sky;
    if (inputs.sun_irradiance != nullptr && inputs.sun_irradiance[0] > 0.0f) {
        const WorldTriangle& tri = triangles[static_cast<size_t>(g)];
        const Vec3f n = load_vec3(tri.normal.data());
        const float h = dot(n, inputs.sun_direction);
        // A zero sun direction makes h NaN, which fails this test.
        if (std::fabs(h) > 0.0f) {
            const Vec3f centroid =
                (load_vec3(tri.vertex0.data()) + load_vec3(tri.vertex1.data()) + load_vec3(tri.vertex2.data())) / 3.0f;
            const Vec3f start = centroid + n * (h >= 0.0f ? kRayStart : -kRayStart);
            if (!scene.occluded(start, inputs.sun_direction, kFar)) {
                radiance += albedo * kInvPiF * inputs.sun_irradiance[0] * std::fabs(h);
            }
        }
    }
    return radiance;
}

// One face of one sample point: the cosine-weighted diffuse ray from the
// next two draws and, for band_type 0, the direct sun. Returns the face's
// contribution (W m^-2) for weight pi / n_samples.
float face_sample(const EmbreeSceneManager& scene, const std::vector<WorldTriangle>& triangles, Vec3f point,
                  Vec3f normal, Pcg32& rng, float sample_weight, float inv_samples, const EnergyBalanceInputs& inputs) {
    const Vec3f direction = draw_cosine_direction(normal, rng);
    const Vec3f origin = point + normal * kRayStart;
    float value = trace_energy_balance_sample(scene, triangles, origin, direction, inputs) * sample_weight;
    if (inputs.band_type == 0 && inputs.sun_irradiance != nullptr && inputs.sun_irradiance[0] > 0.0f) {
        const float c = dot(inputs.sun_direction, normal);
        if (c > 0.0f && !scene.occluded(origin, inputs.sun_direction, kFar)) {
            value += c * inputs.sun_irradiance[0] * inv_samples;
        }
    }
    return value;
}

}  // namespace

float trace_energy_balance_sample(const EmbreeSceneManager& scene, const std::vector<WorldTriangle>& triangles,
                                  Vec3f origin, Vec3f direction, const EnergyBalanceInputs& inputs) {
    const ClosestHit hit = scene.intersect_closest(origin, direction, kRayStart, kFar, false);
    if (!hit.hit) {
        if (inputs.band_type == 1) {
            return inputs.sky_lw_radiance;
        }
        return inputs.sky_diffuse_radiance != nullptr ? inputs.sky_diffuse_radiance[0] : 0.0f;
    }
    if (inputs.band_type == 1) {
        return primitive_emission(scene, triangles, hit.global_primitive_id);
    }
    return reflected_shortwave(scene, triangles, hit.global_primitive_id, inputs);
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
    result.top.assign(n_primitives, 0.0f);
    if (two_sided) {
        result.bottom.assign(n_primitives, 0.0f);
    }
    if (n_primitives == 0) {
        return result;
    }
    // Every query below needs the Embree scenes; refuse before any worker starts.
    scene.require_built();
    const unsigned workers = num_threads > 0 ? static_cast<unsigned>(num_threads) : available_hardware_threads();

    EnergyBalanceInputs inputs;
    inputs.band_type = band_type;
    inputs.sun_irradiance = sun_irradiance;
    inputs.sky_diffuse_radiance = sky_diffuse_radiance;
    inputs.sky_lw_radiance = sky_lw_radiance;
    const float inv_length = 1.0f / std::sqrt(sun_dir_x * sun_dir_x + sun_dir_y * sun_dir_y + sun_dir_z * sun_dir_z);
    inputs.sun_direction = Vec3f{sun_dir_x * inv_length, sun_dir_y * inv_length, sun_dir_z * inv_length};
    inputs.sw_albedos = sw_albedos;

    const std::vector<WorldTriangle>& triangles = scene.world_triangles();
    const float sample_weight = kPiF / static_cast<float>(n_samples);
    const float inv_samples = 1.0f / static_cast<float>(n_samples);
    std::vector<std::vector<float>> top(workers, std::vector<float>(n_primitives, 0.0f));
    std::vector<std::vector<float>> bottom(two_sided ? workers : 0, std::vector<float>(n_primitives, 0.0f));
    std::atomic<int32_t> next_primitive{0};
    const EmbreeSceneManager::QueryPin pin(scene);

    // Worker t claims primitives one at a time; its index selects the
    // stream sequence of every sample it traces.
    const auto energy_balance_worker = [&](size_t t) {
        for (;;) {
            const int32_t i = next_primitive.fetch_add(1);
            if (i >= static_cast<int32_t>(n_primitives)) {
                return;
            }
            const WorldTriangle& tri = triangles[static_cast<size_t>(i)];
            if (tri.material_id >= 0 && scene.media().boundary_medium_of_material(tri.material_id) >= 0) {
                continue;  // the boundary of an optical turbid medium
            }
            const Vec3f n = load_vec3(tri.normal.data());
            for (int32_t s = 0; s < n_samples; ++s) {
                Pcg32 rng = sample_stream(static_cast<uint64_t>(i), static_cast<uint64_t>(s),
                                          static_cast<uint64_t>(i) * 7919ULL + 1ULL);
                const float u1 = rng.next_float();
                const float u2 = rng.next_float();
                const Vec3f p = triangle_position(load_vec3(tri.vertex0.data()), load_vec3(tri.vertex1.data()),
                                                  load_vec3(tri.vertex2.data()), sample_triangle(u1, u2));
                top[t][static_cast<size_t>(i)] +=
                    face_sample(scene, triangles, p, n, rng, sample_weight, inv_samples, inputs);
                if (two_sided) {
                    bottom[t][static_cast<size_t>(i)] +=
                        face_sample(scene, triangles, p, -n, rng, sample_weight, inv_samples, inputs);
                }
            }
        }
    };
    parallel_for(workers, 1, workers, [&](size_t begin, size_t end) {
        for (size_t t = begin; t < end; ++t) {
            energy_balance_worker(t);
        }
    });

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
