// The energy-balance ray generation: launch index (triangle k, instance i)
// runs the pass's samples of primitive offsets[i] + k, in sample order, with
// the body the CPU backend runs (core/transport/energy_balance_sample.h),
// tracing through OptiX, and adds their two faces to the primitive's
// outputs, which no other index writes: the sums are the same whatever order
// the device runs the indices in. Indices past the instance's mesh are idle
// (the grid is as wide as the largest mesh).
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>

#include "core/transport/energy_balance_sample.h"
#include "core/transport/radiation_field_sample.h"
#include "backends/optix/programs/backward_raygen.h"
#include "backends/optix/programs/backward_turbid_media.h"
#include "backends/optix/programs/energy_balance_launch.h"
#include "backends/optix/programs/hit_expansion.h"
#include "backends/optix/programs/launch_block.h"
#include "backends/optix/programs/launch_params.h"
#include "backends/optix/programs/path_records.h"
#include "backends/optix/programs/program_api.h"

#if defined(ORVIK_NV_EMULATION)
#include "backends/optix/emulation/kernel_host.h"  // atomicOr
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

// The scene of the energy-balance body from the scene part of the block:
// world triangles placed as the host places them, emission by primitive.
struct OptixEnergyBalanceScene {
    const std::int32_t* offsets = nullptr;  // instances + 1
    const std::int32_t* instance_mesh_ids = nullptr;
    const float* transforms = nullptr;  // 12 per instance, row-major 3 x 4
    const std::int32_t* triangle_counts = nullptr;
    const std::uint64_t* mesh_vertices = nullptr;
    const std::uint64_t* mesh_indices = nullptr;
    const std::uint64_t* mesh_texcoords = nullptr;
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
    // As triangle() with what a shading context needs.
    ORVIK_HD RadiationFieldTriangle field_triangle(std::int32_t i, std::int32_t k) const {
        RadiationFieldTriangle out;
        if (!holds(i, k)) return out;
        const EnergyBalanceTriangle tri = triangle(i, k);
        out.v0 = tri.v0;
        out.v1 = tri.v1;
        out.v2 = tri.v2;
        out.normal = tri.normal;
        out.material_id = tri.material_id;
        out.instance_index = i;
        out.triangle_index = k;
        const std::int32_t mesh = mesh_of(i);
        const auto* uv = mesh_texcoords != nullptr ? reinterpret_cast<const float*>(mesh_texcoords[mesh]) : nullptr;
        if (uv != nullptr) {
            const auto* indices = reinterpret_cast<const std::int32_t*>(mesh_indices[mesh]) + 3 * k;
            float* corners[3] = {out.uv0, out.uv1, out.uv2};
            for (int c = 0; c < 3; ++c) {
                corners[c][0] = uv[2 * static_cast<std::int64_t>(indices[c])];
                corners[c][1] = uv[2 * static_cast<std::int64_t>(indices[c]) + 1];
            }
            out.has_texcoords = 1;
        }
        out.valid = true;
        return out;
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
    s.mesh_texcoords = reinterpret_cast<const std::uint64_t*>(p.mesh_texcoords);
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

// The launch index's primitive: triangle k of instance i, with the pass's
// samples [first, end) and the scene part of the block; valid is false
// where the grid runs past the instance's mesh or the numbering.
struct EnergyBalanceIndex {
    SceneLaunchParams scene;
    OptixEnergyBalanceScene view;
    std::int32_t k = 0;
    std::int32_t i = 0;
    std::int32_t first = 0;
    std::int32_t end = 0;
    std::int32_t g = -1;
    bool valid = false;
};

ORVIK_PROGRAM_HELPER EnergyBalanceIndex energy_balance_index(const LaunchBlock& block) {
    EnergyBalanceIndex at;
    const uint3 index = optixGetLaunchIndex();
    at.k = static_cast<std::int32_t>(index.x);
    at.i = block_value<std::int32_t>(block, kEnergyBalanceTailOffset + offsetof(EnergyBalanceTail, first_instance)) +
           static_cast<std::int32_t>(index.y);
    // The samples run in passes of instance rows; each item adds the pass's
    // samples in order, so the split leaves its sums unchanged.
    at.first = block_value<std::int32_t>(block, kEnergyBalanceTailOffset + offsetof(EnergyBalanceTail, first_sample));
    at.end = at.first +
             block_value<std::int32_t>(block, kEnergyBalanceTailOffset + offsetof(EnergyBalanceTail, pass_samples));
    std::memcpy(&at.scene, block.bytes + kBlockScene, sizeof at.scene);
    at.view = energy_balance_scene(at.scene);
    if (!at.view.holds(at.i, at.k)) return at;
    at.g = at.view.offsets[at.i] + at.k;
    at.valid = at.g >= 0 && at.g < at.view.primitive_count();
    return at;
}

// The hit and miss programs of the energy-balance tables: a shadow trace
// carries no record and comes back marked blocked.
ORVIK_PROGRAM_HELPER void energy_balance_hit(const LaunchBlock& block) {
    PathHit* slot = payload_pointer<PathHit>();
    if (slot == nullptr) {
        optixSetPayload_0(1);
        return;
    }
    *slot = expand_trace_hit(block);
}

// Only boundary probes run it.
ORVIK_PROGRAM_HELPER void energy_balance_any_hit(const LaunchBlock& block) {
    if (boundary_probe()) note_probe_candidate(block);
}

ORVIK_PROGRAM_HELPER void energy_balance_miss() {
    PathHit* slot = payload_pointer<PathHit>();
    if (slot == nullptr || boundary_probe()) return;
    PathHit miss;
    miss.t = optixGetRayTmax();
    *slot = miss;
}

// The radiation-field geometry over the block's tables.
struct OptixFieldGeometry {
    const OptixEnergyBalanceScene& scene;

    ORVIK_HD RadiationFieldTriangle hit_triangle(const ClosestHit& hit) const {
        return scene.field_triangle(hit.instance_index, hit.primitive_id);
    }
};

// The radiation-field media over the launch's traces: the turbid media's
// region queries and walks (backward_turbid_media.h) when the scene has
// media or tile walls, else plain occlusion towards the sun.
struct OptixFieldMedia {
    OptixTurbidMedia turbid;
    OptixEnergyBalanceTracer occlusion;

    ORVIK_HD std::int32_t boundary_medium(std::int32_t material) const {
        std::uint32_t ignored = 0;
        return turbid.medium_of_material(material, ignored);
    }
    ORVIK_HD medium::RegionStack regions_at(Vec3f o, Vec3f d, std::uint32_t& status) const {
        return turbid.regions_at(o, d, 0.0f, status);
    }
    ORVIK_HD void boundaries_near(Vec3f position, Vec3f direction, float behind, float ahead, BoundaryCrossingSet& out,
                                  std::uint32_t& status) const {
        turbid.boundaries_near(position, direction, behind, ahead, out, status);
    }
    ORVIK_HD float sun_transmittance(Vec3f o, Vec3f sun, std::uint32_t& status) const {
        if (turbid.tables.media.count <= 0 && num_repetitions() <= 0) {
            return occlusion.occluded(o, sun, 1e30f) ? 0.0f : 1.0f;
        }
        return turbid.sky_transmittance(o, sun, status);
    }
    ORVIK_HD MediumTableView table() const { return turbid.tables.media; }
    ORVIK_HD SceneHeights heights() const { return turbid.heights(); }
    ORVIK_HD float tile_x() const { return turbid.tile_x(); }
    ORVIK_HD float tile_y() const { return turbid.tile_y(); }
    ORVIK_HD std::int32_t num_repetitions() const { return turbid.num_repetitions(); }
};

// The traces of the turbid bodies over the scene part, leaving their hit
// records in `slot`.
ORVIK_PROGRAM_HELPER OptixBackwardTracer scene_traces(const SceneLaunchParams& scene, PathHit* slot) {
    OptixBackwardTracer traces;
    traces.handle = static_cast<OptixTraversableHandle>(scene.ias_handle);
    traces.slot = slot;
    traces.num_repetitions = scene.num_repetitions;
    traces.tile_x = scene.scene_x_size;
    traces.tile_y = scene.scene_y_size;
    traces.heights = SceneHeights{scene.domain_min[2], scene.domain_max[2]};
    return traces;
}

// The scene's media and occlusion queries, which report their hits into
// *slot (the caller's, alive for the whole launch index).
ORVIK_PROGRAM_HELPER OptixFieldMedia energy_balance_media(const SceneLaunchParams& scene, PathHit* slot) {
    const OptixBackwardTracer traces = scene_traces(scene, slot);
    OptixFieldMedia media;
    media.turbid = optix_turbid_media(scene, traces);
    media.occlusion.handle = traces.handle;
    media.occlusion.slot = slot;
    return media;
}

// The material tables and sky of the scene, as the radiation-field walk
// reads them.
ORVIK_PROGRAM_HELPER RadiationFieldScene energy_balance_field_scene(const SceneLaunchParams& scene) {
    const BackwardSceneView shading = backward_scene_view(scene);
    RadiationFieldScene field;
    field.materials = shading.material_list;
    field.material_count = shading.material_count;
    field.shading = shading.materials;
    field.params = shading.materials.params;
    field.sky = shading.sky;
    return field;
}

// The pass's samples of primitive offsets[i] + k, in sample order, in one
// band: the walk of the radiation field one surface deep.
ORVIK_PROGRAM_HELPER void energy_balance_raygen(const LaunchBlock& block) {
    const EnergyBalanceTail tail = energy_balance_tail(block);
    if (tail.top == 0 || tail.samples < 1) return;
    const EnergyBalanceIndex at = energy_balance_index(block);
    if (!at.valid) return;
    const SceneLaunchParams& scene = at.scene;
    const OptixEnergyBalanceScene& view = at.view;
    const std::int32_t g = at.g;
    const RadiationFieldTriangle tri = view.field_triangle(at.i, at.k);

    PathHit slot;
    OptixFieldMedia media = energy_balance_media(scene, &slot);
    if (media.boundary_medium(tri.material_id) >= 0) return;  // the boundary of an optical turbid medium

    const RadiationFieldScene field = energy_balance_field_scene(scene);

    EnergyBalanceInputs inputs;
    inputs.band_type = tail.band_type;
    inputs.sun_irradiance = &tail.sun_irradiance;
    inputs.sky_diffuse_radiance = &tail.sky_diffuse_radiance;
    inputs.sky_lw_radiance = tail.sky_lw_radiance;
    inputs.sun_direction = energy_balance_sun(tail.sun_direction);
    inputs.sw_albedos = reinterpret_cast<const float*>(tail.sw_albedos);
    inputs.lw_reflectance = reinterpret_cast<const float*>(tail.lw_reflectance);
    inputs.lw_max_depth = tail.lw_max_depth;
    inputs.emission = view.emission_inputs;

    const float no_sky = 0.0f;
    const RadiationFieldInputs walk = energy_balance_walk_inputs(inputs, &no_sky);
    const float sample_weight = kPiF / static_cast<float>(tail.samples);
    const float inv_samples = 1.0f / static_cast<float>(tail.samples);
    const bool two_sided = tail.bottom != 0;
    const EnergyBalancePrimitive primitive = energy_balance_primitive(tri, g);
    float* top = reinterpret_cast<float*>(tail.top) + g;
    float* bottom = two_sided ? reinterpret_cast<float*>(tail.bottom) + g : nullptr;
    std::uint32_t status = 0;
    for (std::int32_t s = at.first; s < at.end && s < tail.samples && status == 0; ++s) {
        const EnergyBalanceFaces faces =
            energy_balance_point_sample(field, OptixFieldGeometry{view}, media.occlusion, media, primitive, s,
                                        two_sided, sample_weight, inv_samples, inputs, walk, status);
        *top += faces.top;
        if (two_sided) *bottom += faces.bottom;
    }
    // The host raises these and discards what the paths gathered.
    auto* word = reinterpret_cast<std::uint32_t*>(tail.transport_status);
    if (status != 0 && word != nullptr) atomicOr(word, status);
}

// The band-major outputs of primitive g in a multiband launch, which only
// g's launch index adds to.
struct PrimitiveFieldSink {
    float* outputs[kFieldOutputs] = {};
    float* sunlit = nullptr;
    std::uint64_t n = 0;  // primitives
    std::int32_t g = 0;

    ORVIK_HD void add(int out, std::int32_t band, float value) {
        float* o = outputs[out];
        if (o != nullptr) o[static_cast<std::uint64_t>(band) * n + static_cast<std::uint64_t>(g)] += value;
    }
    ORVIK_HD void add_sunlit(float value) { sunlit[g] += value; }
};

// The pass's samples of primitive offsets[i] + k, in sample order, over at
// most kEnergyBalanceBandGroup bands.
ORVIK_PROGRAM_HELPER void energy_balance_multiband_raygen(const LaunchBlock& block) {
    const EnergyBalanceTail tail = energy_balance_tail(block);
    if (tail.band_top == 0 || tail.direct_top == 0 || tail.sunlit_fraction == 0 || tail.samples < 1 || tail.bands < 1 ||
        tail.bands > kEnergyBalanceBandGroup) {
        return;
    }
    const EnergyBalanceIndex at = energy_balance_index(block);
    if (!at.valid) return;
    const SceneLaunchParams& scene = at.scene;
    const OptixEnergyBalanceScene& view = at.view;
    const std::int32_t g = at.g;
    const RadiationFieldTriangle tri = view.field_triangle(at.i, at.k);

    PathHit slot;
    OptixFieldMedia media = energy_balance_media(scene, &slot);
    if (media.boundary_medium(tri.material_id) >= 0) return;  // a medium boundary

    const RadiationFieldScene field = energy_balance_field_scene(scene);

    RadiationFieldInputs in;
    in.n_bands = tail.bands;
    in.max_depth = tail.max_depth;
    in.sun_irradiance = reinterpret_cast<const float*>(tail.band_sun_irradiance);
    in.sky_diffuse_radiance = reinterpret_cast<const float*>(tail.band_sky_diffuse_radiance);
    in.sky_directional_table = reinterpret_cast<const float*>(tail.directional_sky);
    in.sun_direction = energy_balance_sun(tail.sun_direction);
    in.sw_albedos = reinterpret_cast<const float*>(tail.band_sw_albedos);
    in.sw_reflectance = reinterpret_cast<const float*>(tail.sw_reflectance);
    in.sw_back_reflectance = reinterpret_cast<const float*>(tail.sw_back_reflectance);
    in.sw_transmittance = reinterpret_cast<const float*>(tail.sw_transmittance);
    in.n_primitives = static_cast<std::uint32_t>(view.primitive_count());
    in.band_offset = tail.first_band;

    RadiationFieldSampling run;
    run.diffuse_weight = kPiF / static_cast<float>(tail.samples);
    run.inv_samples = 1.0f / static_cast<float>(tail.samples);
    run.two_sided = tail.band_bottom != 0;
    RadiationFieldSampling sampling = radiation_field_face_sampling(run, tri);
    if (tail.partitioned_top != 0 && tri.material_id >= 0 && tri.material_id < field.material_count) {
        const SurfaceClosure* closure = field.shading.surface_closure(field.materials[tri.material_id].closure_index);
        if (closure != nullptr && closure->slots[surface_slot::kRadiationFieldExtra] >= 0) {
            sampling.partition_closure = closure;
        }
    }

    PrimitiveFieldSink sink;
    const std::uint64_t outputs[kFieldOutputs] = {tail.band_top,
                                                  tail.band_bottom,
                                                  tail.direct_top,
                                                  tail.direct_bottom,
                                                  tail.partitioned_top,
                                                  tail.partitioned_bottom,
                                                  tail.partitioned_direct_top,
                                                  tail.partitioned_direct_bottom};
    for (int o = 0; o < kFieldOutputs; ++o) sink.outputs[o] = reinterpret_cast<float*>(outputs[o]);
    sink.sunlit = reinterpret_cast<float*>(tail.sunlit_fraction);
    sink.n = in.n_primitives;
    sink.g = g;

    float rows[5][kEnergyBalanceBandGroup];
    const RadiationFieldScratch scratch{rows[0], rows[1], rows[2], rows[3], rows[4]};
    sampling.face_absorptances =
        radiation_field_caller_absorptances(in, g, sampling.two_sided, scratch.front, scratch.back);
    std::uint32_t status = 0;
    for (std::int32_t s = at.first; s < at.end && s < tail.samples && status == 0; ++s) {
        radiation_field_point_sample(field, OptixFieldGeometry{view}, media.occlusion, media, tri, g, s, sampling, in,
                                     scratch, sink, status);
    }
    // The host raises these and discards what the paths gathered.
    auto* word = reinterpret_cast<std::uint32_t*>(tail.transport_status);
    if (status != 0 && word != nullptr) atomicOr(word, status);
}

}  // namespace orvik::optix::programs
