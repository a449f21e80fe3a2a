/*
 * Prepares a result for classification and drops old labels and fractions, so a run that returns
 * early on an empty image leaves no stale pixels.
 */
#include "backends/cpu/transport/four_component_pixel.h"

namespace orvik::embree {

void start_four_component(FourComponentResult& result, const SceneTables& tables) {
    result.execution = native_execution_record(kNativeBackendEmbree, kNativeWorkflowFourComponentClassification,
                                               "embree.cpu.four_component");
    result.width = tables.sensor.width;
    result.height = tables.sensor.height;
    result.labels.clear();
    result.fractions.clear();
}

}  // namespace orvik::embree
