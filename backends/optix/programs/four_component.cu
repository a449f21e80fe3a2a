// The four-component imager: each launch index is one pixel, classified by
// the pixel body the CPU backend runs, tracing through OptiX; a pixel's
// samples run in passes that carry its state.
#include <cstring>

#include "backends/optix/programs/backward_tracer.h"
#include "backends/optix/programs/four_component_launch.h"
#include "backends/optix/programs/launch_block.h"
#include "backends/optix/programs/launch_params.h"
#include "backends/optix/programs/program_api.h"
#include "core/transport/four_component_sample.h"

using namespace orvik::optix::programs;

ORVIK_LAUNCH_PARAMS(LaunchBlock);

namespace {

ORVIK_PROGRAM_HELPER void four_component_raygen(const LaunchBlock& block) {
    const FourComponentLaunch launch = four_component_launch(block);
    const uint3 index = optixGetLaunchIndex();
    const auto x = static_cast<std::int32_t>(index.x);
    const auto y = launch.first_row + static_cast<std::int32_t>(index.y);
    if (x >= launch.width || y >= launch.height || launch.labels == 0 || launch.fractions == 0) return;
    const std::int64_t pixel = static_cast<std::int64_t>(y) * launch.width + x;
    if (pixel >= launch.pixels) return;
    orvik::optix::SceneLaunchParams scene;
    std::memcpy(&scene, block.bytes + kBlockScene, sizeof scene);

    orvik::FourComponentSceneView view;
    view.sensor = scene.sensor;
    if (scene.has_emitter != 0 && scene.emitter != 0) {
        view.sun = orvik::load_vec3(reinterpret_cast<const orvik::SceneEmitter*>(scene.emitter)->direction);
    }
    view.num_repetitions = scene.num_repetitions;
    view.tile_x = scene.scene_x_size;
    view.tile_y = scene.scene_y_size;
    view.top_height = scene.domain_max[2];

    orvik::optix::PathHit local_hit;
    // No repetitions on the tracer: its occlusion stays within one tile, the
    // body follows the tiles itself.
    OptixBackwardTracer tracer;
    tracer.handle = static_cast<OptixTraversableHandle>(scene.ias_handle);
    tracer.slot =
        launch.hit_infos != 0 ? reinterpret_cast<orvik::optix::PathHit*>(launch.hit_infos) + pixel : &local_hit;

    auto* labels = reinterpret_cast<std::uint8_t*>(launch.labels);
    auto* fractions = reinterpret_cast<float*>(launch.fractions);
    auto* states = reinterpret_cast<orvik::FourComponentPixelState*>(launch.pass_states);
    orvik::FourComponentPixelState state = states != nullptr && launch.first_sample > 0
                                               ? states[pixel]
                                               : orvik::four_component_pixel_start(x, y, launch.width);
    orvik::four_component_samples(view, tracer, x, y, launch.first_sample, launch.pass_samples,
                                  launch.terrain_instance_id, state);
    if (states != nullptr && launch.first_sample + launch.pass_samples < launch.num_samples) {
        states[pixel] = state;
        return;
    }
    labels[pixel] = orvik::classify_four_component_pixel(state.counts, launch.num_samples, fractions + 4 * pixel);
}

}  // namespace

ORVIK_PROGRAM(__raygen__four_component) { four_component_raygen(params); }

ORVIK_PROGRAM_SET(ORVIK_PROGRAM_ENTRY(__raygen__four_component));
