// The four-component classification image of a built scene on OptiX.
#include <chrono>
#include <cstring>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>

#include "backends/optix/programs/four_component_launch.h"
#include "backends/optix/programs/path_records.h"
#include "backends/optix/runtime/checks.h"
#include "backends/optix/runtime/launch_passes.h"
#include "backends/optix/runtime/launch_sizing.h"
#include "backends/optix/runtime/optix_context.h"
#include "backends/optix/runtime/simulator.h"
#include "backends/optix/scene/device_buffers.h"
#include "backends/optix/scene/scene_manager.h"
#include "core/four_component_result.h"
#include "core/requests/four_component.h"
#include "core/runtime/stopwatch.h"
#include "core/transport/four_component_sample.h"

namespace orvik::optix {

// Width times height as a 32-bit count, refused only above 2147483647. For example 46340 x 46340
// gives 2147395600 and passes, while 46341 x 46341 gives 2147488281 and throws. The sign of the
// sides is not looked at here, so the caller runs check_four_component_sensor on the sensor first.
std::int32_t four_component_pixels(std::int32_t width, std::int32_t height) {
    // Counted in 64 bits: the per-pixel buffers and the block's pixel word
    // are indexed in 32 bits.
    const std::int64_t pixels = static_cast<std::int64_t>(width) * height;
    if (pixels > std::numeric_limits<std::int32_t>::max()) {
        throw std::overflow_error("four-component image of " + std::to_string(width) + " x " + std::to_string(height) +
                                  " pixels exceeds native device indexing");
    }
    return static_cast<std::int32_t>(pixels);
}

// Refuses bad arguments first, then brings programs, launch buffers and the shader binding table
// up to date, runs the launch in row passes, and copies labels and class fractions to the host.
// The pipelines and buffers are Simulator members that stay for later calls; only the pass states
// belong to this call.
FourComponentResult Simulator::simulate_four_component(SceneManager& scene, std::int32_t num_samples,
                                                       std::int32_t terrain_instance_id) {
    if (!scene.is_built()) throw std::runtime_error("Scene not built.");
    if (num_samples <= 0) throw std::invalid_argument("num_samples must be > 0");
    check_optional_instance_id("terrain_instance_id", terrain_instance_id, scene.num_instances());
    // The scene check refuses what the checks above do not cover.
    scene.check_settings();

    // This clock covers the shared programs and the pipeline build alone. Buffer growth and the
    // binding table work below fall in neither reported time.
    const auto pipeline_clock = std::chrono::steady_clock::now();
    ensure_shared_programs();
    build_four_component_pipeline();
    const double pipeline_seconds = seconds_since(pipeline_clock);

    LaunchParams block;
    // Zeroed as raw bytes, so padding and whatever neither the scene nor the launch writer sets
    // reaches the device as zero.
    std::memset(static_cast<void*>(&block), 0, sizeof block);
    scene.fill_launch_params(block.scene);
    check_four_component_sensor(block.scene.sensor);
    const std::int32_t width = block.scene.sensor.width;
    const std::int32_t height = block.scene.sensor.height;
    const std::int32_t pixels = four_component_pixels(width, height);
    ensure_launch_buffers(pixels, 1);

    // The optical binding table is rebuilt only when the scene differs from the one it was built
    // for. The four-component table is refreshed afterwards, so it sees the table in its current
    // state.
    if (!(sbt_scene_identity(scene) == optical_sbt_identity_)) build_optical_sbt(scene);
    refresh_four_component_sbt();

    const auto n = static_cast<std::uint64_t>(pixels);
    // References, so that growing a buffer updates the address and capacity the Simulator keeps.
    // The addresses are copied into the launch only after growth, which may move a buffer.
    GrowingBuffer& hit_infos = four_component_buffers_[0];
    GrowingBuffer& labels = four_component_buffers_[1];
    GrowingBuffer& fractions = four_component_buffers_[2];
    grow_device_buffer(hit_infos.address, hit_infos.capacity, n * kPathHitBytes, "fc hit infos");
    grow_device_buffer(labels.address, labels.capacity, n, "fc labels");
    grow_device_buffer(fractions.address, fractions.capacity, n * kFourComponentClasses * sizeof(float),
                       "fc fractions");
    programs::FourComponentLaunch launch;
    launch.width = width;
    launch.height = height;
    launch.hit_infos = hit_infos.address;
    launch.pixels = pixels;
    launch.terrain_instance_id = terrain_instance_id;
    launch.labels = labels.address;
    launch.fractions = fractions.address;
    launch.num_samples = num_samples;
    // The pixels' states between passes: none for a run of one pass.
    std::optional<ScopedDeviceBuffer> states;
    launch.pass_states = 0;

    const auto dispatch_clock = std::chrono::steady_clock::now();
    run_row_passes(num_samples, width, height, [&](const RowSpan& span, bool whole) {
        // Allocated at the first partial pass and kept by later ones, since the states carry a
        // pixel from one pass to the next. The buffer covers the whole image, not just the span's
        // rows.
        if (!whole && !states) {
            states.emplace(n * sizeof(FourComponentPixelState), "fc pass states");
            launch.pass_states = states->address();
        }
        launch.first_sample = span.first_sample;
        launch.pass_samples = span.samples;
        launch.first_row = span.first_row;
        programs::write_four_component_launch(block, launch);
        // Launch rows count from 0 in each pass, so first_row carries the offset: a pass over rows
        // 400 to 999 launches 600 rows with first_row 400.
        launch_pass(four_component_pipeline_, nullptr, params_, &block, sizeof block, four_component_sbt_, width,
                    span.rows, 1, {"fc_params_up", "four_component_launch", "four_component_sync"});
    });
    const double dispatch_seconds = seconds_since(dispatch_clock);

    FourComponentResult result;
    result.width = width;
    result.height = height;
    result.labels.resize(n);
    result.fractions.resize(n * kFourComponentClasses);
    // One byte per pixel for the labels; the fractions below take kFourComponentClasses floats per
    // pixel. Both vectors are resized beforehand because the copies write straight into them.
    cuda_check(
        cudaMemcpy(result.labels.data(), reinterpret_cast<const void*>(labels.address), n, cudaMemcpyDeviceToHost),
        "fc_dl_labels");
    cuda_check(cudaMemcpy(result.fractions.data(), reinterpret_cast<const void*>(fractions.address),
                          n * kFourComponentClasses * sizeof(float), cudaMemcpyDeviceToHost),
               "fc_dl_fractions");
    result.execution =
        native_execution_record(kNativeBackendOptix, kNativeWorkflowFourComponentClassification,
                                "optix.cuda.four_component", nullptr, pipeline_seconds, dispatch_seconds);
    return result;
}

}  // namespace orvik::optix
