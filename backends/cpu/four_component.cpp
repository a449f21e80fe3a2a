/*
 * Turns a pixel's ray counts per class into a label and fractions, and prepares the result that
 * holds them for the whole image.
 */
#include "backends/cpu/four_component_pixel.h"

namespace orvik::embree {

uint8_t classify_four_component_pixel(const int32_t counts[4], int32_t num_samples, float fractions[4]) {
    int32_t hits = 0;
    for (int32_t k = 0; k < kFourComponentClasses; ++k) {
        fractions[k] = 0.0f;
        hits += counts[k];
    }
    if (hits == 0 || num_samples < 1) return kFourComponentNone;
    // Divides by all rays, not just the hits, so fractions may sum to less than 1: counts 6, 2, 0,
    // 0 of 10 rays give 0.6, 0.2, 0, 0 and label 1.
    const float per_ray = 1.0f / static_cast<float>(num_samples);
    int32_t best = 0;
    for (int32_t k = 0; k < kFourComponentClasses; ++k) {
        fractions[k] = static_cast<float>(counts[k]) * per_ray;
        // Ties go to the earlier class.
        if (counts[k] > counts[best]) best = k;
    }
    return static_cast<uint8_t>(1 + best);
}

void start_four_component(FourComponentResult& result, const SceneTables& tables) {
    result.execution = native_execution_record(kNativeBackendEmbree, kNativeWorkflowFourComponentClassification,
                                               "embree.cpu.four_component");
    result.width = tables.sensor.width;
    result.height = tables.sensor.height;
    result.labels.clear();
    result.fractions.clear();
}

}  // namespace orvik::embree
