// One pixel of the four-component imager, over the scene's tables and a
// tracer (see embree_tracer.h): a first hit on the terrain instance is soil,
// any other hit is leaf; a hit is sunlit when nothing (through the
// repetitive tiles) blocks the ray towards the sun.
#pragma once

#include "backends/cpu/runtime/run_frame.h"
#include "core/shading/scene_trace.h"
#include "core/shading/four_component_class.h"
#include "core/shading/pcg32.h"
#include "core/shading/repetition.h"
#include "core/device/constants.h"
#include "core/device/ray_offset.h"
#include "core/four_component_result.h"
#include "core/requests/four_component.h"
#include "core/scene/scene_tables.h"

#include <cstdint>

namespace orvik::embree {

using orvik::classify_four_component_pixel;

// Classifies pixel (x, y) of an image `width` pixels wide from num_samples
// rays of the scene's sensor (read as orthographic whatever its type):
// writes its label (FourComponentLabel; 0 when no ray hit) and its four
// class fractions (class count / num_samples, so missed rays lower them
// all). terrain_instance_id < 0: every hit is leaf. The pixel seeds its own
// stream from its index, so the result does not depend on the thread that
// runs it.
template <class Tracer>
void four_component_worker(const SceneTables& tables, const Tracer& tracer, int32_t x, int32_t y, int32_t width,
                           int32_t num_samples, int32_t terrain_instance_id, uint8_t& label, float fractions[4]) {
    constexpr float kRayEnd = 1e30f;
    constexpr float kShadowEnd = 1e16f;
    const SensorDescription& sensor = tables.sensor;
    const float* m = sensor.cam_xform;
    const Vec3f axis_x{m[0], m[4], m[8]};
    const Vec3f axis_y{m[1], m[5], m[9]};
    const Vec3f position{m[3], m[7], m[11]};
    const Vec3f d = normalize(Vec3f{-m[2], -m[6], -m[10]});
    // A camera without a viewing axis (NaN or zero) classifies nothing.
    const bool camera_valid = dot(d, d) > 0.5f;
    const RepetitionSettings& repetition = tables.repetition;
    const Vec3f s = load_vec3(tables.emitter.direction);  // towards the sun
    const float z_top = tables.bounds_max[2];
    const HitTables hits = hit_tables(tables);

    int32_t counts[kFourComponentClasses] = {0, 0, 0, 0};
    Pcg32 rng;
    rng.seed(static_cast<uint64_t>(y) * static_cast<uint64_t>(width) + static_cast<uint64_t>(x), 1);
    for (int32_t sample = 0; sample < num_samples; ++sample) {
        // A pixel of many samples is long work: an ending run leaves it.
        if (sample % 256 == 255 && run_stop_requested()) return;
        const float u1 = rng.next_float();
        const float u2 = rng.next_float();
        if (!camera_valid) continue;
        const float a = ((u1 + static_cast<float>(x)) / static_cast<float>(sensor.width) - 0.5f) * sensor.ortho_width;
        const float b = ((u2 + static_cast<float>(y)) / static_cast<float>(sensor.height) - 0.5f) * sensor.ortho_height;
        Vec3f origin = axis_x * a + axis_y * b + position;
        origin = enter_repetitive_tile(origin, d, repetition.num_repetitions, repetition.scene_x_size,
                                       repetition.scene_y_size, z_top);
        const ClosestHit hit = trace_closest_hit(hits, tracer, origin, d, kRayStart, kRayEnd, false);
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
        const bool shaded = occluded_through_tiles(tracer, repetition, load_vec3(shadow_origin), s, kShadowEnd);
        ++counts[four_component_class(soil, shaded)];
    }

    label = classify_four_component_pixel(counts, num_samples, fractions);
}

// Fills the record (embree.cpu.four_component, workflow 18, no
// field-program texts or timings) and the sensor's width and height of a
// classification; labels and fractions empty.
void start_four_component(FourComponentResult& result, const SceneTables& tables);

// After start_four_component: when the sensor's width and height and
// request.num_samples are all at least 1, classifies every pixel into one
// label and four fractions on request.num_threads workers (< 1: one per
// hardware thread), image rows going round the workers. An exception of a
// worker stops the others and is rethrown after all have been joined.
template <class Tracer>
void run_four_component(const FourComponentRequest& request, const SceneTables& tables, const Tracer& tracer,
                        FourComponentResult& result) {
    const SensorDescription& sensor = tables.sensor;
    if (sensor.width < 1 || sensor.height < 1 || request.num_samples < 1) return;
    const int64_t pixels = static_cast<int64_t>(sensor.width) * sensor.height;
    result.labels.assign(static_cast<size_t>(pixels), 0);
    result.fractions.assign(static_cast<size_t>(pixels) * kFourComponentClasses, 0.0f);
    RunPlan run;
    run.items = pixels;
    run.stage_items = pixels;
    run.workers = run_worker_count(request.num_threads, sensor.height);
    run.block = sensor.width;
    run_frame(run, [&](unsigned, int64_t p) {
        const auto x = static_cast<int32_t>(p % sensor.width);
        const auto y = static_cast<int32_t>(p / sensor.width);
        four_component_worker(tables, tracer, x, y, sensor.width, request.num_samples, request.terrain_instance_id,
                              result.labels[static_cast<size_t>(p)],
                              &result.fractions[static_cast<size_t>(p) * kFourComponentClasses]);
        return uint32_t{0};
    });
}

}  // namespace orvik::embree
