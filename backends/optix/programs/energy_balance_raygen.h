// The energy-balance ray generation: launch index (triangle k, instance i,
// sample s) runs sample s of primitive offsets[i] + k with the body the CPU
// backend runs (core/transport/energy_balance_sample.h), tracing through
// OptiX, and adds its two faces to the per-primitive outputs atomically.
// Indices past the instance's mesh are idle (the grid is as wide as the
// largest mesh).
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>

#include "core/transport/energy_balance_sample.h"
#include "backends/optix/programs/energy_balance_launch.h"
#include "backends/optix/programs/launch_block.h"
#include "backends/optix/programs/launch_params.h"
#include "backends/optix/programs/path_records.h"
#include "backends/optix/programs/program_api.h"

#if defined(ORVIK_NV_EMULATION)
#include "backends/optix/emulation/kernel_host.h"  // atomicAdd
#endif

namespace orvik::optix::programs {

// The energy-balance tracer over OptiX. Its table has one miss record and
// one hit group for both ray types: a radiance trace's payload points to
// the hit record the hit and miss programs fill, a shadow trace's is null
// and comes back 1 when anything was hit.
struct OptixEnergyBalanceTracer {
    OptixTraversableHandle handle = 0;
    PathHit* slot = nullptr;

    ORVIK_HD ClosestHit closest(Vec3f o, Vec3f d, float tmin, float tmax) const {
        unsigned int p0 = 0;
        unsigned int p1 = 0;
        pointer_to_payload(slot, p0, p1);
        optixTrace(handle, float3{o.x, o.y, o.z}, float3{d.x, d.y, d.z}, tmin, tmax, 0.0f, 255, OPTIX_RAY_FLAG_NONE,
                   kRadianceRay, kRayTypes, 0, p0, p1);
        return *slot;
    }
    ORVIK_HD bool occluded(Vec3f o, Vec3f d, float distance) const {
        unsigned int p0 = 0;
        unsigned int p1 = 0;
        optixTrace(handle, float3{o.x, o.y, o.z}, float3{d.x, d.y, d.z}, kRayStart, distance, 0.0f, 255,
                   OPTIX_RAY_FLAG_TERMINATE_ON_FIRST_HIT, kShadowRay, kRayTypes, 0, p0, p1);
        return p0 != 0 || p1 != 0;
    }
};

// The media of the energy-balance body: the medium each material bounds.
struct OptixEnergyBalanceMedia {
    const std::int32_t* material_medium_ids = nullptr;
    std::int32_t material_count = 0;
    std::int32_t medium_count = 0;

    ORVIK_HD std::int32_t boundary_medium(std::int32_t material) const {
        if (material_medium_ids == nullptr || material < 0 || material >= material_count) return -1;
        const std::int32_t medium = material_medium_ids[material];
        return medium >= 0 && medium < medium_count ? medium : -1;
    }
};

// The scene of the energy-balance body from the scene part of the block:
// world triangles placed as the host places them, emission by primitive.
struct OptixEnergyBalanceScene {
    const std::int32_t* offsets = nullptr;  // instances + 1
    const std::int32_t* instance_mesh_ids = nullptr;
    const float* transforms = nullptr;  // 12 per instance, row-major 3 x 4
    const std::int32_t* triangle_counts = nullptr;
    const std::uint64_t* mesh_vertices = nullptr;
    const std::uint64_t* mesh_indices = nullptr;
    const std::int32_t* mesh_material_ids = nullptr;
    std::int32_t instance_count = 0;
    std::int32_t mesh_count = 0;
    EnergyBalanceEmission emission_inputs;

    ORVIK_HD std::int32_t primitive_count() const { return emission_inputs.primitive_count; }

    // The mesh of instance i, -1 when the tables cannot place it.
    ORVIK_HD std::int32_t mesh_of(std::int32_t i) const {
        if (offsets == nullptr || instance_mesh_ids == nullptr || i < 0 || i >= instance_count) return -1;
        const std::int32_t mesh = instance_mesh_ids[i];
        return mesh >= 0 && mesh < mesh_count ? mesh : -1;
    }
    ORVIK_HD bool holds(std::int32_t i, std::int32_t k) const {
        const std::int32_t mesh = mesh_of(i);
        return mesh >= 0 && k >= 0 && k < triangle_counts[mesh];
    }

    // Triangle k of instance i (holds(i, k)), as world_triangle places it.
    ORVIK_HD EnergyBalanceTriangle triangle(std::int32_t i, std::int32_t k) const {
        const std::int32_t mesh = mesh_of(i);
        const auto* vertices = reinterpret_cast<const float*>(mesh_vertices[mesh]);
        const auto* indices = reinterpret_cast<const std::int32_t*>(mesh_indices[mesh]) + 3 * k;
        const float* m = transforms + 12 * static_cast<std::int64_t>(i);
        Vec3f v[3];
        for (int c = 0; c < 3; ++c) {
            const float* p = vertices + 3 * static_cast<std::int64_t>(indices[c]);
            v[c] = Vec3f{m[0] * p[0] + m[1] * p[1] + m[2] * p[2] + m[3], m[4] * p[0] + m[5] * p[1] + m[6] * p[2] + m[7],
                         m[8] * p[0] + m[9] * p[1] + m[10] * p[2] + m[11]};
        }
        const float e1[3] = {v[1].x - v[0].x, v[1].y - v[0].y, v[1].z - v[0].z};
        const float e2[3] = {v[2].x - v[0].x, v[2].y - v[0].y, v[2].z - v[0].z};
        const float c[3] = {e1[1] * e2[2] - e1[2] * e2[1], e1[2] * e2[0] - e1[0] * e2[2],
                            e1[0] * e2[1] - e1[1] * e2[0]};
        const float length = std::sqrt(c[0] * c[0] + c[1] * c[1] + c[2] * c[2]);
        EnergyBalanceTriangle tri;
        tri.v0 = v[0];
        tri.v1 = v[1];
        tri.v2 = v[2];
        tri.normal = length > 1e-20f ? Vec3f{c[0] / length, c[1] / length, c[2] / length} : Vec3f{0.0f, 0.0f, 1.0f};
        tri.material_id = mesh_material_ids != nullptr ? mesh_material_ids[mesh] : -1;
        return tri;
    }
    ORVIK_HD EnergyBalanceTriangle hit_triangle(const ClosestHit& hit) const {
        if (!holds(hit.instance_index, hit.primitive_id)) return EnergyBalanceTriangle{};
        return triangle(hit.instance_index, hit.primitive_id);
    }
    ORVIK_HD float emission(const ClosestHit& hit) const {
        return energy_balance_emission(emission_inputs, hit.global_primitive_id, hit.material_id);
    }
};

ORVIK_PROGRAM_HELPER OptixEnergyBalanceScene energy_balance_scene(const SceneLaunchParams& p) {
    OptixEnergyBalanceScene s;
    s.offsets = reinterpret_cast<const std::int32_t*>(p.instance_primitive_offsets);
    s.instance_mesh_ids = reinterpret_cast<const std::int32_t*>(p.instance_mesh_ids);
    s.transforms = reinterpret_cast<const float*>(p.instance_transforms);
    s.triangle_counts = reinterpret_cast<const std::int32_t*>(p.mesh_triangle_counts);
    s.mesh_vertices = reinterpret_cast<const std::uint64_t*>(p.mesh_vertices);
    s.mesh_indices = reinterpret_cast<const std::uint64_t*>(p.mesh_indices);
    s.mesh_material_ids = reinterpret_cast<const std::int32_t*>(p.mesh_material_ids);
    s.instance_count = p.instance_count;
    s.mesh_count = p.mesh_count;
    EnergyBalanceEmission& e = s.emission_inputs;
    e.temperatures = reinterpret_cast<const float*>(p.primitive_temperatures);
    e.temperature_count = e.temperatures != nullptr ? p.n_primitives : 0;
    e.emissivities = reinterpret_cast<const float*>(p.primitive_emissivities);
    e.emissivity_count = e.emissivities != nullptr ? p.n_primitives : 0;
    e.materials = reinterpret_cast<const SceneMaterial*>(p.materials);
    e.material_count = p.material_count;
    e.primitive_count = p.n_primitives;
    return s;
}

// Sun direction as the CPU transport makes it unit.
ORVIK_HD inline Vec3f energy_balance_sun(const float* d) {
    const float inv_length = 1.0f / std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
    return Vec3f{d[0] * inv_length, d[1] * inv_length, d[2] * inv_length};
}

ORVIK_PROGRAM_HELPER void energy_balance_raygen(const LaunchBlock& block) {
    const EnergyBalanceTail tail = energy_balance_tail(block);
    if (tail.top == 0 || tail.samples < 1) return;
    const uint3 index = optixGetLaunchIndex();
    const auto k = static_cast<std::int32_t>(index.x);
    const auto i = static_cast<std::int32_t>(index.y);
    const auto s = static_cast<std::int32_t>(index.z);
    SceneLaunchParams scene;
    std::memcpy(&scene, block.bytes + kBlockScene, sizeof scene);
    const OptixEnergyBalanceScene view = energy_balance_scene(scene);
    if (!view.holds(i, k)) return;
    const std::int32_t g = view.offsets[i] + k;
    if (g < 0 || g >= view.primitive_count()) return;
    const EnergyBalanceTriangle tri = view.triangle(i, k);
    OptixEnergyBalanceMedia media;
    media.material_medium_ids = reinterpret_cast<const std::int32_t*>(scene.material_medium_map);
    media.material_count = scene.material_count;
    media.medium_count = scene.optical_turbid_medium_count;
    if (media.boundary_medium(tri.material_id) >= 0) return;  // the boundary of an optical turbid medium

    EnergyBalanceInputs inputs;
    inputs.band_type = tail.band_type;
    inputs.sun_irradiance = &tail.sun_irradiance;
    inputs.sky_diffuse_radiance = &tail.sky_diffuse_radiance;
    inputs.sky_lw_radiance = tail.sky_lw_radiance;
    inputs.sun_direction = energy_balance_sun(tail.sun_direction);
    inputs.sw_albedos = reinterpret_cast<const float*>(tail.sw_albedos);

    PathHit slot;
    OptixEnergyBalanceTracer tracer;
    tracer.handle = static_cast<OptixTraversableHandle>(scene.ias_handle);
    tracer.slot = &slot;
    const float sample_weight = kPiF / static_cast<float>(tail.samples);
    const float inv_samples = 1.0f / static_cast<float>(tail.samples);
    const bool two_sided = tail.bottom != 0;
    const EnergyBalanceFaces faces = energy_balance_point_sample(view, tracer, energy_balance_primitive(tri, g), s,
                                                                 two_sided, sample_weight, inv_samples, inputs);
    atomicAdd(reinterpret_cast<float*>(tail.top) + g, faces.top);
    if (two_sided) atomicAdd(reinterpret_cast<float*>(tail.bottom) + g, faces.bottom);
}

}  // namespace orvik::optix::programs
