#include "backends/cpu/four_component.h"

#include "backends/cpu/run_frame.h"

namespace orvik::embree {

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

    const EmbreeTracer tracer = scene.tracer();

    RunPlan run;
    run.items = pixels;
    run.stage_items = pixels;
    run.workers = run_worker_count(num_threads, sensor.height);
    run.block = sensor.width;  // rows go round the workers
    run_frame(run, [&](unsigned, int64_t p) {
        const int32_t x = static_cast<int32_t>(p % sensor.width);
        const int32_t y = static_cast<int32_t>(p / sensor.width);
        four_component_worker(tables, tracer, x, y, sensor.width, num_samples, terrain_instance_id,
                              result.labels[static_cast<size_t>(p)],
                              &result.fractions[static_cast<size_t>(p) * kFourComponentClasses]);
        return uint32_t{0};
    });
}

}  // namespace orvik::embree
