// Replaying boundary crossings on a medium region stack, for Python.
#pragma once

#include <cstdint>
#include <vector>

#include "core/device/region_stack.h"

namespace pybind11 {
class module_;
}

namespace orvik::medium {

// One input step of region_stack_transitions.
struct RegionCrossing {
    int32_t region_id = 0;
    int32_t key = 0;
    float value = 0.0f;
};

// One output step: status (0 entered, 1 left, 2 overflow), index (-1 on
// overflow), depth after the step and value, as apply_crossing reports them.
struct RegionStackTransition {
    int32_t status = 0;
    int32_t index = 0;
    int32_t depth = 0;
    float value = 0.0f;
};

// Replays the crossings in order on an empty stack. Returns one transition per
// crossing; a full stack is reported, not raised, and later crossings still apply.
std::vector<RegionStackTransition> region_stack_transitions(const std::vector<RegionCrossing>& crossings);

// Adds _medium_region_stack_transitions to m (model "medium.region_stack").
void bind_region_stack(pybind11::module_& m);

}  // namespace orvik::medium
