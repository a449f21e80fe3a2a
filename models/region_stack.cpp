/*
 * Replays crossings in input order on one local stack, so each result depends on the crossings
 * before it.
 */
#include "models/region_stack.h"

#include <tuple>

namespace orvik::medium {

std::vector<RegionStackTransition> region_stack_transitions(const std::vector<RegionCrossing>& crossings) {
    std::vector<RegionStackTransition> transitions;
    transitions.reserve(crossings.size());
    RegionStack stack;
    for (const RegionCrossing& crossing : crossings) {
        const RegionCrossingResult step = stack.apply_crossing(crossing.region_id, crossing.key, crossing.value);
        // Depth is read after apply_crossing, so it includes this step.
        transitions.push_back({static_cast<int32_t>(step.status), step.index, stack.depth, step.value});
    }
    return transitions;
}

}  // namespace orvik::medium
