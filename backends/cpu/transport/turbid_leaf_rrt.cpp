/*
 * Estimates per sample and band what reaches the two faces of a turbid leaf, by tracing
 * rays_per_sample rays from each sample. The run sizes zeroed arrays, gathers scene and inputs,
 * and wraps Embree and the tables in small adapters that the shared ray step calls for hits, media
 * and sides. Workers then claim whole samples and add each ray's share through BandSums. The
 * adapters hold references or pointers to the tables, the tracer and the local boundary scene, so
 * those must live until run_frame returns.
 */
#include "backends/cpu/transport/turbid_leaf_rrt.h"

#include "backends/cpu/runtime/run_frame.h"
#include "backends/cpu/scene/medium_regions.h"
#include "backends/cpu/scene/scene_shading_views.h"
#include "core/shading/scene_trace.h"
#include "core/transport/turbid_leaf_rrt_sample.h"
#include "core/transport_failure.h"
#include "core/unit_direction.h"

#include <algorithm>
#include <cstdint>
#include <span>

namespace orvik::embree {

namespace {

// Closest hits of the scene's tracer, every surface counted.
struct LeafHitTracer {
    HitTables tables;
    const EmbreeTracer& tracer;

    ClosestHit closest(Vec3f o, Vec3f d, float tmin, float tmax) const {
        return trace_closest_hit(tables, tracer, o, d, tmin, tmax, false);
    }
};

// The media of the transfer over the scene's medium boundaries.
struct LeafMedia {
    const MediumBoundaryScene& bounds;

    int32_t boundary_medium(const ClosestHit& hit, uint32_t& status) const {
        return boundary_medium_of_material(bounds, hit.material_id, status);
    }
    MediumTableView table() const { return bounds.media; }
    SceneHeights heights() const { return scene_heights(bounds); }
    float tile_x() const { return bounds.scene_x_size; }
    float tile_y() const { return bounds.scene_y_size; }
    int32_t num_repetitions() const { return bounds.num_repetitions; }
    RegionStack regions_at(Vec3f o, Vec3f d, uint32_t& status) const {
        // A scene without media needs no region query: the stack is empty everywhere.
        return bounds.media.count > 0 ? query_active_regions(bounds, o, d, 0.0f, status) : kNoActiveRegions;
    }
    void boundaries_near(Vec3f position, Vec3f direction, float behind, float ahead, BoundaryCrossingSet& out,
                         uint32_t&) const {
        embree::boundaries_near(bounds, position, direction, behind, ahead, out);
    }
};

// The side a ray meets, by the world triangle's normal.
struct LeafTriangles {
    std::span<const WorldTriangle> triangles;

    // A ray that travels along the normal meets the back: normal (0, 0, 1) and direction (0, 0, 1)
    // give 1, so true. A product of exactly 0 counts as the front. When the hit's primitive id
    // lies outside the triangle table, the hit's own flag decides.
    bool back_side(const ClosestHit& hit, Vec3f d) const {
        const int32_t g = hit.global_primitive_id;
        if (g < 0 || static_cast<size_t>(g) >= triangles.size()) return hit.back_face != 0;
        const Float3& n = triangles[static_cast<size_t>(g)].normal;
        return d.x * n[0] + d.y * n[1] + d.z * n[2] > 0.0f;
    }
};

// The sums of one sample and band, added in the order the rays give them.
struct BandSums {
    TurbidLeafRrtResult& result;
    size_t at;
    size_t sample;

    // The output number indexes this list unchecked: 0 top, 1 bottom, 2 direct top, 3 direct
    // bottom. The order must match the numbers the shared ray step passes.
    void add(int output, float value) {
        std::vector<float>* outputs[] = {&result.top, &result.bottom, &result.direct_top, &result.direct_bottom};
        (*outputs[output])[at] += value;
    }
    // Stored, not added, and indexed by sample alone: the probability has one value per sample,
    // whatever the number of bands.
    void set_sunlit(float probability) { result.sunlit_probability[sample] = probability; }
};

}  // namespace

TurbidLeafRrtResult run_turbid_leaf_rrt(const TurbidLeafRrtRequest& request, const SceneTables& tables,
                                        const EmbreeTracer& tracer) {
    TurbidLeafRrtResult result;
    // Negative counts become 0 here, before the casts to size_t would turn them into huge array
    // sizes.
    const int32_t n = std::max(request.n, 0);
    const int32_t bands = std::max(request.n_bands, 0);
    const size_t per_band = static_cast<size_t>(n) * static_cast<size_t>(bands);
    result.top.assign(per_band, 0.0f);
    result.bottom.assign(per_band, 0.0f);
    result.direct_top.assign(per_band, 0.0f);
    result.direct_bottom.assign(per_band, 0.0f);
    result.sunlit_probability.assign(static_cast<size_t>(n), 0.0f);
    // The arrays already have their sizes, so a request without bands still returns n zero
    // probabilities.
    if (n < 1 || bands < 1) return result;

    const MediumBoundaryScene bounds = medium_boundary_scene(tables, tracer.scene);
    const LeafHitTracer hits{hit_tables(tables), tracer};
    const LeafMedia media{bounds};
    const LeafTriangles geometry{{tables.triangles, static_cast<size_t>(tables.primitive_count)}};

    LeafRrtScene scene;
    scene.materials = tables.materials;
    scene.material_count = tables.material_count;
    scene.shading = material_tables_view(tables);
    const EmissionSceneView emission = emission_scene_view(tables);
    scene.params = emission.params;
    scene.sky = emission.sky;
    scene.instance_count = tables.instance_count;
    // The request's primitive tables, when it has both, else the scene's.
    if (request.primitive_temperatures != nullptr && request.primitive_emissivities != nullptr &&
        request.primitive_count >= 0) {
        scene.primitive_temperatures = request.primitive_temperatures;
        scene.primitive_temperature_count = request.primitive_count;
        scene.primitive_emissivities = request.primitive_emissivities;
        scene.primitive_emissivity_count = request.primitive_count;
    } else {
        scene.primitive_temperatures = tables.primitive_temperatures;
        scene.primitive_temperature_count = tables.primitive_temperature_count;
        scene.primitive_emissivities = tables.primitive_emissivities;
        scene.primitive_emissivity_count = tables.primitive_emissivity_count;
    }

    LeafRrtInputs in;
    in.n_bands = bands;
    in.max_depth = request.max_depth;
    const auto [sun_x, sun_y, sun_z] = normalisable_direction(request.sun_dir, "sun direction");
    const Vec3f sun{sun_x, sun_y, sun_z};
    // The division gives the ray step a unit vector, so the request's sun direction may have
    // another length.
    in.sun = sun / length(sun);
    in.sun_irradiance = request.sun_irradiance;
    in.sky_diffuse_radiance = request.sky_diffuse_radiance;
    in.sky_directional_table = request.sky_directional_table;
    in.thermal_mode = request.thermal_mode;
    in.instance_lw_radiance = request.instance_lw_radiance;
    in.instance_emissivity = request.instance_emissivity;

    const LeafRrtSampleArrays arrays{request.positions,
                                     request.normals,
                                     request.medium_ids,
                                     request.instance_ids,
                                     request.active_medium_offsets,
                                     request.active_medium_ids,
                                     request.active_instance_ids};
    // Chosen once from the inputs, so that every ray of the run is handed the same band for the
    // sunlit probability.
    const int32_t probability_band = leaf_rrt_probability_band(in);
    // Folds the 64-bit seed into 31 bits by xor of its halves: 0x0000000100000002 gives 1 ^ 2 = 3.
    // Different seeds can fold to the same value, as the plain seed 3 does here.
    const uint64_t x = ((request.seed >> 32) ^ request.seed) & 0x7FFFFFFFULL;
    const int32_t rays = request.rays_per_sample;
    // Makes the sum over the rays pi times their mean: with 4 rays each counts about 0.785. With
    // no rays the loop below does not run and the weight goes unused.
    const float ray_weight = kPiF / static_cast<float>(rays);

    const auto trace_sample = [&](int32_t s, uint32_t& status) {
        const auto su = static_cast<size_t>(s);
        const LeafRrtSample sample = leaf_rrt_sample(arrays, s);
        for (int32_t b = 0; b < bands; ++b) {
            // Values lie band after band, n samples in each: with n = 100, band 2 of sample 7 is
            // element 207.
            BandSums sums{result, static_cast<size_t>(b) * static_cast<size_t>(n) + su, su};
            const LeafRrtFaces faces = leaf_rrt_faces(scene, bounds.media, sample, b);
            // Once status is set, no further ray of this sample is traced: the remaining bands
            // enter this loop and leave it at once.
            for (int32_t j = 0; j < rays && status == 0; ++j) {
                // The stop request is polled at rays 255, 511 and so on, counted afresh in each
                // band. Returning here leaves the sample's sums partial.
                if (j % 256 == 255 && run_stop_requested()) return;
                leaf_rrt_ray_step(scene, hits, media, geometry, in, sample, faces, su, b, j, x, probability_band,
                                  ray_weight, sums, status);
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
        // Status starts at 0 for each sample and is returned to run_frame, which passes the
        // failure on to the code below.
        uint32_t status = 0;
        trace_sample(static_cast<int32_t>(s), status);
        return status;
    });
    result.native_error_flags = transport_failure_flags(failure);
    if (result.native_error_flags != 0) {
        // Other samples may have been summed before the failure stopped the run; clearing the five
        // arrays keeps such partial results from being read as complete.
        for (auto* v :
             {&result.top, &result.bottom, &result.direct_top, &result.direct_bottom, &result.sunlit_probability}) {
            std::fill(v->begin(), v->end(), 0.0f);
        }
    }
    return result;
}

}  // namespace orvik::embree
