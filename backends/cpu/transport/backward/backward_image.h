// The CPU backward path tracer over a scene's tables and a tracer: the
// worker team over the per-pixel bodies and the finished images.
#pragma once

#include "backends/cpu/scene/embree_tracer.h"
#include "core/field_program.h"
#include "core/optical_backward_result.h"
#include "core/progress_callback.h"
#include "core/requests/backward_image.h"
#include "core/scene/scene_tables.h"

namespace orvik::embree {

// Executor and echo line of the backward tracer.
inline constexpr char kOpticalBackwardExecutor[] = "embree.cpu.optical_backward";
inline constexpr char kBackwardDepthEcho[] = "[CPU bwd] ORVIK_MAX_DEPTH=%d\n";

// Checks the request against the tables (core/requests/backward_image.h),
// then renders the sensor image of a built scene: request.spp passes of one
// sample per pixel on request.num_threads workers (< 1: one per hardware
// thread), progress after each pass. `selection` is the field program the
// gate chose. Fills result's header and record, then writes the mean
// radiances (unit of the sun irradiance per sr) and the selected outputs
// once into the buffers of `allocate` (empty: result's own vectors); on
// transport failures only native_error_flags and a zero radiance vector.
// Exceptions of progress and of the workers propagate after every worker has
// stopped.
void run_backward_image(const BackwardImageRequest& request, const SceneTables& tables, const EmbreeTracer& tracer,
                        const backend::FieldProgramSelection& selection, const ProgressCallback& progress,
                        OpticalBackwardResult& result, const OpticalImageAllocator& allocate = {});

}  // namespace orvik::embree
