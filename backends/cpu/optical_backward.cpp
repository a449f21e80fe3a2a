/*
 * Renders the backward optical image: it validates the request and scene, sizes the result, and
 * runs the sampling passes over a team of workers. Scenes with media take the turbid pixel tracer
 * and others the mesh tracer, both adding to one shared image tally. The tally is turned into the
 * result only if no worker reported an error flag.
 */
#include "backends/cpu/optical_backward.h"

#include "backends/cpu/backward_mesh.h"
#include "backends/cpu/backward_turbid.h"
#include "backends/cpu/backward_passes.h"
#include "backends/cpu/depth_override.h"
#include "backends/cpu/field_program_prologue.h"
#include "backends/cpu/scene_field_program.h"
#include "backends/cpu/tally.h"

#include <chrono>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

namespace orvik::embree {

namespace {

// Returns the element count of an output of `planes` images of `elements`
// values; throws std::overflow_error "<name> exceeds native device indexing"
// past the signed 32-bit range.
uint64_t checked_output_size(const char* name, uint64_t planes, uint64_t elements) {
    constexpr uint64_t kLimit = static_cast<uint64_t>(std::numeric_limits<int32_t>::max());
    // Dividing the limit avoids a product that could wrap around. For 3 planes of 1,000,000,000
    // elements the limit per plane is 715,827,882, so the call throws.
    if (elements > kLimit || (planes > 0 && elements > kLimit / planes)) {
        throw std::overflow_error(std::string(name) + " exceeds native device indexing");
    }
    return planes * elements;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
    return static_cast<double>(
               std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count()) /
           1e9;
}

}  // namespace

void run_optical_backward(OpticalBackwardResult& result, const EmbreeSceneManager& scene, int32_t spp,
                          int32_t max_depth, int32_t rr_depth, int32_t num_threads, const ProgressCallback& progress,
                          const OpticalOutputSelection& outputs) {
    // Zero passes have no mean and a negative count must never size a buffer.
    if (spp < 1) throw std::invalid_argument("spp must be positive");

    // Field-program gate.
    const backend::FieldProgramSelection selection =
        select_cpu_field_program(scene, StateFieldKindRaise::when_published);

    // Must precede the use of the scene's tables and tracer below.
    scene.require_built();
    // The override is applied before the range check, so an overriding value is validated too.
    max_depth = apply_max_depth_override(max_depth, kBackwardDepthEcho);
    if (max_depth < 1) throw std::invalid_argument("max_depth must be positive");

    // Result preparation.
    const SceneTables tables = scene.tables();
    const SensorDescription& sensor = tables.sensor;
    const int32_t bands = tables.compiled.band_count;
    if (bands < 1) throw std::invalid_argument("optical image band count must be positive");
    // A negative sensor size becomes 0 and gives an empty image; cast to unsigned as it is, it
    // would turn into a huge element count.
    const int32_t width = std::max(sensor.width, 0);
    const int32_t height = std::max(sensor.height, 0);
    const uint64_t elements = checked_output_size(
        "optical image element count", 1,
        static_cast<uint64_t>(width) * static_cast<uint64_t>(height) * static_cast<uint64_t>(bands));
    // Called only for the range check; the returned size is not needed here.
    if (outputs.event_aov) checked_output_size("event_aov element count", kEventComponentCount, elements);
    if (outputs.scattering_order) {
        checked_output_size("scattering_order element count", static_cast<uint64_t>(scattering_order_bins(outputs)),
                            elements);
    }

    // The caller's result is first touched here, so the checks above throw without altering it.
    // The reset also drops outputs of an earlier run.
    result = OpticalBackwardResult{};
    result.width = width;
    result.height = height;
    result.bands = bands;
    result.execution = native_execution_record(kNativeBackendEmbree, kNativeWorkflowOpticalBackward,
                                               kOpticalBackwardExecutor, &selection, 0.0);
    ExecutionRecord& record = result.execution;
    result.radiance.assign(elements, 0.0f);

    // The worker team.
    const auto start = std::chrono::steady_clock::now();
    const bool footprint = selection.compiler.requires_footprint;
    ImageTally image(elements, outputs);
    const unsigned workers = backward_worker_count(num_threads, height);
    // One sample buffer per worker, indexed by worker number, so that pixels traced at the same
    // time do not share scratch data.
    std::vector<SampleTally> samples(workers);
    const BackwardPassPlan plan{width, height, spp, workers};
    uint32_t flags = 0;
    if (tables.medium_count > 0) {
        // This view stays in scope for the whole pass run, because the lambda captures it by
        // reference.
        const BackwardTurbidScene view(scene, footprint);
        flags = run_backward_passes(plan, progress, start, [&](unsigned worker, int32_t x, int32_t y, int32_t pass) {
            return trace_backward_pixel_turbid(view, x, y, pass, image, bands, max_depth, rr_depth, outputs,
                                               samples[worker]);
        });
    } else {
        const BackwardMeshScene view = make_backward_mesh_scene(tables, scene.tracer(), footprint);
        flags = run_backward_passes(plan, progress, start, [&](unsigned worker, int32_t x, int32_t y, int32_t pass) {
            trace_backward_pixel_mesh(view, x, y, pass, image, bands, max_depth, rr_depth, outputs, samples[worker]);
            // The mesh tracer reports no failures, but the pass runner expects a flag word from
            // each pixel, so it gets 0.
            return uint32_t{0};
        });
    }

    result.native_error_flags = flags;
    if (flags != 0) return;  // an aborted run keeps only its zero radiance image
    // Needs spp because the tally holds sums over the passes, while the result holds means.
    image.finalize(result, spp, outputs);
    // Taken after finalising, so the recorded time covers the passes and the conversion, but not
    // the setup before `start`.
    record.dispatch_seconds = seconds_since(start);
}

}  // namespace orvik::embree
