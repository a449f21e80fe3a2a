// The Turbid leaf reverse-transfer ray generation: launch index (sample s,
// band b) runs the pass's rays of the transfer the CPU backend runs
// (core/transport/turbid_leaf_rrt_sample.h), in ray order with the CPU's
// streams, tracing through the energy-balance tables, and adds what each
// gathers to its (s, b) outputs, which no other index writes: the sums are
// the same whatever order the device runs the indices in. A ray whose walk
// fails ends the index's rays and ORs its failure bits into the launch's
// status word.
#pragma once

#include <climits>
#include <cstdint>
#include <cstring>

#include "core/transport/turbid_leaf_rrt_sample.h"
#include "backends/optix/programs/backward_raygen.h"
#include "backends/optix/programs/backward_turbid_media.h"
#include "backends/optix/programs/energy_balance_raygen.h"
#include "backends/optix/programs/launch_block.h"
#include "backends/optix/programs/launch_params.h"
#include "backends/optix/programs/path_records.h"
#include "backends/optix/programs/program_api.h"
#include "backends/optix/programs/turbid_leaf_launch.h"

#if defined(ORVIK_NV_EMULATION)
#include "backends/optix/emulation/kernel_host.h"  // atomicAdd, atomicOr
#endif

namespace orvik::optix::programs {

// The media of the transfer over the launch's region queries, which start
// at distance 0 as the CPU's do.
struct OptixLeafMedia {
    const OptixTurbidMedia& turbid;

    ORVIK_HD std::int32_t boundary_medium(const ClosestHit& hit, std::uint32_t& status) const {
        return turbid.boundary_medium(hit, status);
    }
    ORVIK_HD MediumTableView table() const { return turbid.table(); }
    ORVIK_HD SceneHeights heights() const { return turbid.heights(); }
    ORVIK_HD float tile_x() const { return turbid.tile_x(); }
    ORVIK_HD float tile_y() const { return turbid.tile_y(); }
    ORVIK_HD std::int32_t num_repetitions() const { return turbid.num_repetitions(); }
    ORVIK_HD medium::RegionStack regions_at(Vec3f o, Vec3f d, std::uint32_t& status) const {
        return turbid.tables.media.count > 0 ? turbid.regions_at(o, d, 0.0f, status) : medium::RegionStack{};
    }
    ORVIK_HD void boundaries_near(Vec3f position, Vec3f direction, float behind, float ahead, BoundaryCrossingSet& out,
                                  std::uint32_t& status) const {
        turbid.boundaries_near(position, direction, behind, ahead, out, status);
    }
};

// The side a ray meets, by the world triangle the block's instance tables
// place (the hit's own side without them).
struct OptixLeafTriangles {
    const OptixEnergyBalanceScene& scene;

    ORVIK_HD bool back_side(const ClosestHit& hit, Vec3f d) const {
        if (!scene.holds(hit.instance_index, hit.primitive_id)) return hit.back_face != 0;
        const Vec3f n = scene.triangle(hit.instance_index, hit.primitive_id).normal;
        return d.x * n.x + d.y * n.y + d.z * n.z > 0.0f;
    }
};

// The outputs of one (sample, band), added to in the order of the rays.
struct LeafOutputSink {
    float* outputs[4] = {};
    float* sunlit = nullptr;

    ORVIK_HD void add(int output, float value) { *outputs[output] += value; }
    ORVIK_HD void set_sunlit(float probability) { *sunlit = probability; }
};

ORVIK_PROGRAM_HELPER void turbid_leaf_raygen(const LaunchBlock& block) {
    const TurbidLeafTail tail = turbid_leaf_tail(block);
    if (tail.top == 0 || tail.bottom == 0 || tail.direct_top == 0 || tail.direct_bottom == 0 ||
        tail.sunlit_probability == 0 || tail.positions == 0 || tail.normals == 0 || tail.medium_ids == 0 ||
        tail.samples < 1 || tail.sample_bands < 1 || tail.rays < 1) {
        return;
    }
    const uint3 index = optixGetLaunchIndex();
    const auto s = static_cast<std::int64_t>(index.x);
    const auto b = static_cast<std::int32_t>(index.y);
    if (s >= tail.samples || b >= tail.sample_bands) return;

    SceneLaunchParams scene;
    std::memcpy(&scene, block.bytes + kBlockScene, sizeof scene);
    PathHit slot;
    const OptixBackwardTracer traces = scene_traces(scene, &slot);
    const OptixTurbidMedia turbid = optix_turbid_media(scene, traces);
    const OptixLeafMedia media{turbid};
    const OptixEnergyBalanceScene instances = energy_balance_scene(scene);
    const OptixLeafTriangles geometry{instances};

    const BackwardSceneView shading = backward_scene_view(scene);
    LeafRrtScene view;
    view.materials = shading.material_list;
    view.material_count = shading.material_count;
    view.shading = shading.materials;
    view.params = shading.materials.params;
    view.sky = shading.sky;
    // Without the instance tables the block has no instance count: the
    // per-instance arrays then hold one value per scene instance, and every
    // index a ray meets is one (hits, or sample keys the host checked).
    view.instance_count = scene.instance_count > 0 ? scene.instance_count : INT_MAX;
    view.primitive_temperatures = shading.primitive_temperatures;
    view.primitive_temperature_count = shading.primitive_temperature_count;
    view.primitive_emissivities = shading.primitive_emissivities;
    view.primitive_emissivity_count = shading.primitive_emissivity_count;

    LeafRrtInputs in;
    in.n_bands = tail.sample_bands;
    in.max_depth = tail.max_depth;
    in.sun = energy_balance_sun(tail.sun_direction);
    in.sun_irradiance = reinterpret_cast<const float*>(tail.sun_irradiance);
    in.sky_diffuse_radiance = reinterpret_cast<const float*>(tail.sky_diffuse_radiance);
    in.sky_directional_table = reinterpret_cast<const float*>(tail.directional_sky);
    in.thermal_mode = tail.thermal_mode != 0;
    in.instance_lw_radiance = reinterpret_cast<const float*>(tail.instance_lw_radiance);
    in.instance_emissivity = reinterpret_cast<const float*>(tail.instance_emissivity);

    LeafRrtSampleArrays arrays;
    arrays.positions = reinterpret_cast<const float*>(tail.positions);
    arrays.normals = reinterpret_cast<const float*>(tail.normals);
    arrays.medium_ids = reinterpret_cast<const std::int32_t*>(tail.medium_ids);
    arrays.instance_ids = reinterpret_cast<const std::int32_t*>(tail.instance_ids);
    arrays.active_offsets = reinterpret_cast<const std::int32_t*>(tail.active_offsets);
    arrays.active_medium_ids = reinterpret_cast<const std::int32_t*>(tail.active_medium_ids);
    arrays.active_instance_ids = reinterpret_cast<const std::int32_t*>(tail.active_instance_ids);
    const LeafRrtSample sample = leaf_rrt_sample(arrays, s);
    const LeafRrtFaces faces = leaf_rrt_faces(view, turbid.table(), sample, b);

    const std::uint64_t at =
        static_cast<std::uint64_t>(b) * static_cast<std::uint64_t>(tail.samples) + static_cast<std::uint64_t>(s);
    const std::uint64_t outputs[4] = {tail.top, tail.bottom, tail.direct_top, tail.direct_bottom};
    LeafOutputSink sink;
    for (int o = 0; o < 4; ++o) sink.outputs[o] = reinterpret_cast<float*>(outputs[o]) + at;
    sink.sunlit = reinterpret_cast<float*>(tail.sunlit_probability) + s;
    std::uint32_t status = 0;
    const float ray_weight = kPiF / static_cast<float>(tail.rays);
    const std::int32_t end = tail.first_ray + tail.pass_rays < tail.rays ? tail.first_ray + tail.pass_rays : tail.rays;
    for (std::int32_t j = tail.first_ray; j < end && status == 0; ++j) {
        leaf_rrt_ray_step(view, traces, media, geometry, in, sample, faces, static_cast<std::uint64_t>(s), b, j,
                          tail.seed, leaf_rrt_probability_band(in), ray_weight, sink, status);
    }
    // The host raises these and discards what the rays gathered.
    if (status != 0) {
        auto* word = reinterpret_cast<std::uint32_t*>(tail.transport_status);
        if (word != nullptr) atomicOr(word, status);
    }
}

}  // namespace orvik::optix::programs
