// The backward tracer of backward_image.h.
#include "backends/cpu/transport/backward/backward_image.h"

#include "backends/cpu/transport/backward/backward_mesh.h"
#include "backends/cpu/runtime/backward_passes.h"
#include "backends/cpu/transport/backward/backward_turbid.h"
#include "core/backward_tally.h"
#include "core/runtime/stopwatch.h"

#include <chrono>
#include <vector>

namespace orvik::embree {

void run_backward_image(const BackwardImageRequest& request, const SceneTables& tables, const EmbreeTracer& tracer,
                        const backend::FieldProgramSelection& selection, const ProgressCallback& progress,
                        OpticalBackwardResult& result, const OpticalImageAllocator& allocate) {
    // The check comes before the reset below, so a request it refuses by throwing leaves the
    // caller's earlier result as it was.
    const BackwardImageShape shape = check(request, tables);
    const OpticalOutputSelection& outputs = request.outputs;
    const int32_t bands = shape.bands;

    result = OpticalBackwardResult{};
    result.width = shape.width;
    result.height = shape.height;
    result.bands = bands;
    // The record starts without a duration; dispatch_seconds is filled in only at the end of a run
    // that raised no flags.
    result.execution = native_execution_record(kNativeBackendEmbree, kNativeWorkflowOpticalBackward,
                                               kOpticalBackwardExecutor, &selection, 0.0);

    // The worker team.
    const auto start = std::chrono::steady_clock::now();
    const bool footprint = selection.compiler.requires_footprint;
    ImageTally image(shape.elements, outputs);
    const unsigned workers = backward_worker_count(request.num_threads, shape.height);
    // One scratch tally for each worker, picked by the worker index the pass loop hands out, so no
    // two workers write the same one. The image tally, in contrast, is shared by the whole team.
    std::vector<SampleTally> samples(workers);
    const BackwardPassPlan plan{shape.width, shape.height, request.spp, workers};
    uint32_t flags = 0;
    // One medium in the scene is enough to send every pixel through the turbid body. Either view
    // is a local captured by reference, so it has to live until run_backward_passes returns.
    if (tables.medium_count > 0) {
        const BackwardTurbidScene view(tables, tracer, footprint);
        flags = run_backward_passes(plan, progress, start, [&](unsigned worker, int32_t x, int32_t y, int32_t pass) {
            return trace_backward_pixel_turbid(view, x, y, pass, image, bands, request.max_depth, request.rr_depth,
                                               outputs, samples[worker]);
        });
    } else {
        const BackwardMeshScene view = make_backward_mesh_scene(tables, tracer, footprint);
        flags = run_backward_passes(plan, progress, start, [&](unsigned worker, int32_t x, int32_t y, int32_t pass) {
            trace_backward_pixel_mesh(view, x, y, pass, image, bands, request.max_depth, request.rr_depth, outputs,
                                      samples[worker]);
            // The mesh body returns no status word, so its samples report 0 to the pass loop.
            return uint32_t{0};
        });
    }

    result.native_error_flags = flags;
    if (flags != 0) {
        result.radiance.assign(shape.elements, 0.0f);  // an aborted run keeps only a zero radiance image
        return;
    }
    result.orders = static_cast<std::int32_t>(scattering_order_bins(outputs));
    // An empty allocate falls back to storage in the result itself. An aborted run has returned
    // above, so the caller's allocator is not called for it.
    image.finalize_into(allocate ? allocate : result_vector_allocator(result, shape.elements), request.spp, outputs);
    result.execution.dispatch_seconds = seconds_since(start);
}

}  // namespace orvik::embree
