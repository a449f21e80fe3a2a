/*
 * Estimates the shortwave that each primitive absorbs per band by summing point samples, and
 * stores total, direct and partition-weighted terms with a sunlit fraction. The outputs are sized
 * first from the request and the selection, and arrays left empty then are skipped when sums are
 * stored. Workers claim primitives, gather the samples of one primitive in private scratch and
 * copy its sums out once, so the output arrays need no locking. A failure status from a primitive
 * ends in a result whose arrays are all zero.
 */
#include "backends/cpu/processes/radiation_field_process.h"
#include "backends/cpu/transport/energy_balance_tables.h"
#include "core/runtime/stopwatch.h"
#include "core/transport/radiation_field_sample.h"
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
#include "core/unit_direction.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <stdexcept>

namespace orvik::embree {

namespace {

constexpr int kOutputArrays = kFieldOutputs;

// A primitive's sums in the worker's scratch, in sample order.
struct PrimitiveSums {
    // Borrowed from the worker's scratch row, not owned; process_primitive clears it before it
    // makes a sink.
    float* sums;
    size_t bands;
    float sunlit = 0.0f;

    // Sums are laid out by output, then by band: with 3 bands, output 2 and band 1 land at 2 * 3 +
    // 1 = 7. Both indices must be in range.
    void add(int out, int32_t b, float value) {
        sums[static_cast<size_t>(out) * bands + static_cast<size_t>(b)] += value;
    }
    // One value per primitive, not per band, so it lives outside the scratch array and starts at 0
    // with each new sink.
    void add_sunlit(float value) { sunlit += value; }
};

}  // namespace

MultibandEnergyBalanceResult run_radiation_field_process(const RadiationFieldRequest& request,
                                                         const SceneTables& tables, const EmbreeTracer& tracer,
                                                         const backend::FieldProgramSelection& selection) {
    const int32_t n_bands = request.n_bands;
    const int32_t n_samples = request.n_samples;
    const bool two_sided = request.two_sided;
    const float* sun_irradiance = request.sun_irradiance.values;
    const auto start = std::chrono::steady_clock::now();
    MultibandEnergyBalanceResult result;
    // The dispatch time goes in as 0.0 and is overwritten before both returns.
    result.execution = native_execution_record(kNativeBackendEmbree, kNativeWorkflowRadiationFieldProcess,
                                               kRadiationFieldExecutor, &selection, 0.0);
    ExecutionRecord& record = result.execution;

    // Output sizes.
    const bool partition = (selection.compiler.quantities & (std::uint64_t{1} << 6)) != 0;
    // A negative count is clamped to 0 before the unsigned cast, which would otherwise make it a
    // huge size. The band count below is guarded in the same way.
    const auto n_primitives = static_cast<uint32_t>(std::max(tables.primitive_count, 0));
    const size_t bands = n_bands > 0 ? static_cast<size_t>(n_bands) : 0;
    const size_t per_band = bands * n_primitives;
    result.top.assign(per_band, 0.0f);
    result.direct_top.assign(per_band, 0.0f);
    // Arrays that do not apply stay empty, and emptiness is what later decides whether an output
    // is stored.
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
        // The arrays are already sized here, so this early result has the same shape rules as a
        // traced one. The sun direction is not looked at on this path.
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
    const auto [sun_dir_x, sun_dir_y, sun_dir_z] = normalisable_direction(request.sun_dir, "sun direction");
    // Scales the direction to unit length: components (0, 3, 4) have length 5, so the factor is
    // 0.2 and the result (0, 0.6, 0.8).
    const float inv_length = 1.0f / std::sqrt(sun_dir_x * sun_dir_x + sun_dir_y * sun_dir_y + sun_dir_z * sun_dir_z);
    in.sun_direction = Vec3f{sun_dir_x * inv_length, sun_dir_y * inv_length, sun_dir_z * inv_length};
    in.sw_albedos = request.sw_albedos.values;
    in.sw_reflectance = request.sw_reflectance.values;
    in.sw_back_reflectance = request.sw_back_reflectance.values;
    in.sw_transmittance = request.sw_transmittance.values;
    in.n_primitives = n_primitives;

    const MediumBoundaryScene bounds = medium_boundary_scene(tables, tracer.scene);
    const RadiationFieldScene scene = radiation_field_scene(tables);
    const MaterialTablesView& materials = scene.shading;
    const EmbreeFieldMedia media{bounds, tracer};
    const TableFieldGeometry geometry{tables};
    const EnergyBalanceTableTracer<EmbreeTracer> traces{tables, tracer};
    RadiationFieldSampling sampling;
    // Dividing by the sample count up front lets plain sums come out as means. With 4 samples the
    // diffuse weight is pi / 4, about 0.785, and the inverse is 0.25.
    sampling.diffuse_weight = kPiF / static_cast<float>(n_samples);
    sampling.inv_samples = 1.0f / static_cast<float>(n_samples);
    sampling.two_sided = two_sided;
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
    // The arrays the run returns (the others are empty) and where their
    // sums lie in a worker's scratch.
    struct StoredOutput {
        // Points into the output vector's own storage, so the vectors must not be resized once
        // this table is filled.
        float* first;
        size_t sums;
    };
    StoredOutput stored[kOutputArrays];
    int stored_count = 0;
    for (int a = 0; a < kOutputArrays; ++a) {
        // The offset uses the array's original position, not its place in the compacted table. A
        // one-sided run without partition stores only arrays 0 and 2, and with 3 bands their sums
        // start at 0 and 6.
        if (!outputs[a]->empty()) stored[stored_count++] = {outputs[a]->data(), static_cast<size_t>(a) * bands};
    }
    const auto process_primitive = [&](int32_t i, const RadiationFieldScratch& w, float* sums, uint32_t& status) {
        const RadiationFieldTriangle tri = geometry.triangle(i);
        // The primitive keeps the zeros that the arrays were created with.
        if (media.boundary_medium(tri.material_id) >= 0) return;  // a medium boundary
        // A material id out of range gives a null closure, which turns partition weighting off but
        // still lets the primitive be sampled.
        const SurfaceClosure* closure = (tri.material_id >= 0 && tri.material_id < tables.material_count)
                                            ? materials.surface_closure(tables.materials[tri.material_id].closure_index)
                                            : nullptr;
        const bool weighted =
            partition && closure != nullptr && closure->slots[surface_slot::kRadiationFieldExtra] >= 0;
        // The index is valid because `weighted` implies `partition`, the condition under which
        // this array was sized.
        if (weighted) result.partition_valid[static_cast<size_t>(i)] = 1;
        // A copy for each primitive, since `sampling` is shared by the workers and the fields set
        // here differ between primitives.
        RadiationFieldSampling own = radiation_field_face_sampling(sampling, tri);
        own.partition_closure = weighted ? closure : nullptr;
        own.face_absorptances = radiation_field_caller_absorptances(in, i, two_sided, w.front, w.back);
        // The primitive's elements are summed in the worker's scratch, in
        // sample order, and stored once at the end: the elements of
        // neighbouring primitives share cache lines across workers.
        std::fill(sums, sums + kOutputArrays * bands, 0.0f);
        PrimitiveSums sink{sums, bands};
        // A nonzero status ends the sampling at once. The partial sums are still stored below, and
        // the failure branch after the run zeroes them.
        for (int32_t s = 0; s < n_samples && status == 0; ++s) {
            // Polls for a stop after each 255th sample of a 256-sample block, at s = 255, 511 and
            // so on, which keeps the check cheap. Returning here skips the store, so the
            // primitive's sums are dropped.
            if (s % 256 == 255 && run_stop_requested()) return;
            radiation_field_point_sample(scene, geometry, traces, media, tri, i, s, own, in, w, sink, status);
        }
        for (int k = 0; k < stored_count; ++k) {
            const float* from = sums + stored[k].sums;
            float* to = stored[k].first + i;
            // Outputs hold all primitives of band 0, then those of band 1, and so on, while the
            // scratch is contiguous by band. With 10 primitives, primitive 4 and band 2 go to 2 *
            // 10 + 4 = 24.
            for (size_t b = 0; b < bands; ++b) to[b * n_primitives] = from[b];
        }
        result.sunlit_fraction[static_cast<size_t>(i)] = sink.sunlit;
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
        // The row belongs to worker t and is reused for each primitive it claims, so nothing in it
        // may be relied on from one primitive to the next.
        float* w = scratch.row(t);
        uint32_t status = 0;
        // Five rows of `bands` floats come first, then the sums: with 3 bands the rows start at 0,
        // 3, 6, 9 and 12 and the sums at 15. A further row would need the scratch size and the
        // sums offset changed together.
        const RadiationFieldScratch rows{w, w + bands, w + 2 * bands, w + 3 * bands, w + 4 * bands};
        process_primitive(static_cast<int32_t>(i), rows, w + 5 * bands, status);
        return status;
    });
    result.native_error_flags = transport_failure_flags(failure);
    if (result.native_error_flags != 0) {
        // Half-finished sums are no result: every array goes back to zero.
        for (auto* v : {&result.top, &result.bottom, &result.direct_top, &result.direct_bottom, &result.partitioned_top,
                        &result.partitioned_bottom, &result.partitioned_direct_top, &result.partitioned_direct_bottom,
                        &result.sunlit_fraction}) {
            // Arrays that were left empty pass through unchanged, so the sizes still show which
            // outputs were requested.
            std::fill(v->begin(), v->end(), 0.0f);
        }
        std::fill(result.partition_valid.begin(), result.partition_valid.end(), 0);
    }
    record.dispatch_seconds = seconds_since(start);
    return result;
}

}  // namespace orvik::embree
