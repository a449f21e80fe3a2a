// The CPU driver of the four-component imager: the shared pixel body
// (core/transport/four_component_sample.h) over the scene's tables and an
// Embree tracer (see embree_tracer.h), on the run frame's workers.
#pragma once

#include "backends/cpu/runtime/run_frame.h"
#include "core/shading/scene_trace.h"
#include "core/transport/four_component_sample.h"
#include "core/four_component_result.h"
#include "core/requests/four_component.h"
#include "core/scene/scene_tables.h"

#include <cstdint>

namespace orvik::embree {

using orvik::classify_four_component_pixel;

// What the pixel body reads of a built scene's tables.
inline FourComponentSceneView four_component_scene_view(const SceneTables& tables) {
    FourComponentSceneView view;
    view.sensor = tables.sensor;
    view.sun = load_vec3(tables.emitter.direction);
    view.num_repetitions = tables.repetition.num_repetitions;
    view.tile_x = tables.repetition.scene_x_size;
    view.tile_y = tables.repetition.scene_y_size;
    view.top_height = tables.bounds_max[2];
    return view;
}

// What the pixel body reads of a closest hit, as ClosestHit holds it.
struct FourComponentHit {
    uint8_t hit = 0;
    int32_t instance_index = -1;
    float position[3];
    float geometric_normal[3];  // unit, world space, facing against the ray
};

// The pixel body's tracer over a tracer of preliminary hits: of a hit only
// its point, instance and geometric normal, since the full record (shading
// normal, texture coordinates and their gradients) was a tenth of a
// sample's work that the imager never read.
template <class Tracer>
struct FourComponentTracer {
    HitTables hits;
    const Tracer& tracer;

    FourComponentHit closest(Vec3f origin, Vec3f direction, float tmin, float tmax) const {
        FourComponentHit out;
        const TracedHit traced = trace_hit(tracer, origin, direction, tmin, tmax, false);
        if (traced.missed()) return out;
        out.hit = 1;
        store_vec3(hit_position(traced.hit, traced.start(), direction), out.position);
        const InstanceRecord* instance = hit_instance(hits, traced.hit);
        if (instance != nullptr) out.instance_index = traced.hit.instance;
        Vec3f geometric = hit_geometric_normal_as_given(instance, traced.hit);
        if (dot(direction, geometric) > 0.0f) geometric = -1.0f * geometric;
        store_vec3(geometric, out.geometric_normal);
        return out;
    }
    bool occluded(Vec3f origin, Vec3f direction, float distance) const {
        return tracer.occluded(origin, direction, distance);
    }
};

// One pixel (see orvik::four_component_worker) over the tables and a tracer
// of preliminary hits; a run that is ending leaves the pixel.
template <class Tracer>
void four_component_worker(const SceneTables& tables, const Tracer& tracer, int32_t x, int32_t y, int32_t width,
                           int32_t num_samples, int32_t terrain_instance_id, uint8_t& label, float fractions[4]) {
    const FourComponentTracer<Tracer> traced{hit_tables(tables), tracer};
    orvik::four_component_worker(four_component_scene_view(tables), traced, x, y, width, num_samples,
                                 terrain_instance_id, label, fractions, [] { return run_stop_requested(); });
}

// Fills the record (embree.cpu.four_component, workflow 18, no
// field-program texts or timings) and the sensor's width and height of a
// classification; labels and fractions empty.
void start_four_component(FourComponentResult& result, const SceneTables& tables);

// After start_four_component: when the sensor's width and height and
// request.num_samples are all at least 1, classifies every pixel into one
// label and four fractions on request.num_threads workers (< 1:
// default_thread_count()), the workers claiming image rows whoever is free. An exception
// of a worker stops the others and is rethrown after all have been joined.
template <class Tracer>
void run_four_component(const FourComponentRequest& request, const SceneTables& tables, const Tracer& tracer,
                        FourComponentResult& result) {
    const SensorDescription& sensor = tables.sensor;
    if (sensor.width < 1 || sensor.height < 1 || request.num_samples < 1) return;
    const int64_t pixels = static_cast<int64_t>(sensor.width) * sensor.height;
    // Every pixel is written by the worker that classifies it.
    result.labels.resize(static_cast<size_t>(pixels));
    result.fractions.resize(static_cast<size_t>(pixels) * kFourComponentClasses);
    RunPlan run;
    run.items = pixels;
    run.stage_items = pixels;
    run.workers = run_worker_count(request.num_threads, sensor.height);
    // Each pixel writes only its own outputs: rows go to whoever is free,
    // so a worker slowed by a costly row or a busy CPU does not hold the run.
    run.deal = ItemDeal::claimed;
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
