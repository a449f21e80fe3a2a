#include "backends/cpu/four_component.h"

#include "backends/cpu/backward_passes.h"
#include "backends/cpu/parallel_for.h"
#include "backends/cpu/scene_boundary_view.h"
#include "backends/cpu/shading/pcg32.h"
#include "backends/cpu/shading/repetition.h"
#include "core/device/constants.h"
#include "core/device/ray_offset.h"

#include <atomic>
#include <cmath>

namespace orvik::embree {

namespace {

constexpr float kRayEnd = 1e30f;
constexpr float kShadowEnd = 1e16f;

}  // namespace

uint8_t classify_four_component_pixel(const int32_t counts[4], int32_t num_samples, float fractions[4]) {
    int32_t hits = 0;
    for (int32_t k = 0; k < kFourComponentClasses; ++k) {
        fractions[k] = 0.0f;
        hits += counts[k];
    }
    if (hits == 0 || num_samples < 1) return kFourComponentNone;
    const float per_ray = 1.0f / static_cast<float>(num_samples);
    int32_t best = 0;
    for (int32_t k = 0; k < kFourComponentClasses; ++k) {
        fractions[k] = static_cast<float>(counts[k]) * per_ray;
        // Ties go to the earlier class.
        if (counts[k] > counts[best]) best = k;
    }
    return static_cast<uint8_t>(1 + best);
}

void four_component_worker(const FourComponentView& view, int32_t x, int32_t y, int32_t width, int32_t num_samples,
                           int32_t terrain_instance_id, uint8_t& label, float fractions[4]) {
    const SensorDescription& sensor = view.sensor;
    const float* m = sensor.cam_xform;
    const Vec3f axis_x{m[0], m[4], m[8]};
    const Vec3f axis_y{m[1], m[5], m[9]};
    const Vec3f position{m[3], m[7], m[11]};
    const Vec3f d = normalize(Vec3f{-m[2], -m[6], -m[10]});
    // A camera without a viewing axis (NaN or zero) classifies nothing.
    const bool camera_valid = dot(d, d) > 0.5f;
    const RepetitionSettings& repetition = view.scene->repetition();
    const Vec3f s = view.sun_direction;

    int32_t counts[kFourComponentClasses] = {0, 0, 0, 0};
    Pcg32 rng;
    rng.seed(static_cast<uint64_t>(y) * static_cast<uint64_t>(width) + static_cast<uint64_t>(x), 1);
    for (int32_t sample = 0; sample < num_samples; ++sample) {
        const float u1 = rng.next_float();
        const float u2 = rng.next_float();
        if (!camera_valid) continue;
        const float a = ((u1 + static_cast<float>(x)) / static_cast<float>(sensor.width) - 0.5f) * sensor.ortho_width;
        const float b = ((u2 + static_cast<float>(y)) / static_cast<float>(sensor.height) - 0.5f) * sensor.ortho_height;
        Vec3f origin = axis_x * a + axis_y * b + position;
        origin = enter_repetitive_tile(origin, d, repetition.num_repetitions, repetition.scene_x_size,
                                       repetition.scene_y_size, view.z_top);
        const ClosestHit hit = view.scene->intersect_closest(origin, d, kRayStart, kRayEnd, false);
        if (!hit.hit) continue;
        const bool soil = terrain_instance_id >= 0 && hit.instance_index == terrain_instance_id;
        // The face turned from the sun counts as lit when nothing blocks the
        // sun ray from its sun side.
        Vec3f n = load_vec3(hit.geometric_normal);
        if (dot(n, s) < 0.0f) n = -n;
        const float normal[3] = {n.x, n.y, n.z};
        const float sun[3] = {s.x, s.y, s.z};
        float shadow_origin[3];
        offset_ray_origin(hit.position, normal, sun, shadow_origin);
        const bool shaded = occluded_repetitive(*view.boundaries, load_vec3(shadow_origin), s, kShadowEnd);
        const int32_t cls = (shaded ? 2 : 0) + (soil ? 0 : 1);
        ++counts[cls];
    }

    label = classify_four_component_pixel(counts, num_samples, fractions);
}

void run_four_component(FourComponentResult& result, const EmbreeSceneManager& scene, int32_t num_samples,
                        int32_t terrain_instance_id, int32_t num_threads) {
    result.execution = native_execution_record(kNativeBackendEmbree, kNativeWorkflowFourComponentClassification,
                                               "embree.cpu.four_component");
    const SceneTables tables = scene.tables();
    const SensorDescription sensor = tables.sensor;
    result.width = sensor.width;
    result.height = sensor.height;
    result.labels.clear();
    result.fractions.clear();
    scene.require_built();
    if (sensor.width < 1 || sensor.height < 1 || num_samples < 1) return;

    const int64_t pixels = static_cast<int64_t>(sensor.width) * sensor.height;
    result.labels.assign(static_cast<size_t>(pixels), 0);
    result.fractions.assign(static_cast<size_t>(pixels) * kFourComponentClasses, 0.0f);

    const MediumBoundaryScene boundaries = scene_boundaries(scene);
    FourComponentView view;
    view.scene = &scene;
    view.boundaries = &boundaries;
    view.sensor = sensor;
    view.sun_direction = load_vec3(tables.emitter.direction);
    view.z_top = tables.bounds_max[2];

    const unsigned n = backward_worker_count(num_threads, sensor.height);
    std::atomic<bool> stopped{false};
    auto worker = [&](unsigned t) {
        for (int32_t y = static_cast<int32_t>(t); y < sensor.height; y += static_cast<int32_t>(n)) {
            for (int32_t x = 0; x < sensor.width; ++x) {
                if (stopped.load(std::memory_order_relaxed)) return;
                const size_t p = static_cast<size_t>(y) * static_cast<size_t>(sensor.width) + static_cast<size_t>(x);
                four_component_worker(view, x, y, sensor.width, num_samples, terrain_instance_id, result.labels[p],
                                      &result.fractions[p * kFourComponentClasses]);
            }
        }
    };
    run_thread_team(n, worker, [] {}, [&] { stopped.store(true); });
}

}  // namespace orvik::embree
