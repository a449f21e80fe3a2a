#include "models/region_stack.h"

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <tuple>

#include "core/native_model_registry.h"

namespace py = pybind11;

namespace orvik::medium {

std::vector<RegionStackTransition> region_stack_transitions(const std::vector<RegionCrossing>& crossings) {
    std::vector<RegionStackTransition> transitions;
    transitions.reserve(crossings.size());
    RegionStack stack;
    for (const RegionCrossing& crossing : crossings) {
        const RegionCrossingResult step = stack.apply_crossing(crossing.region_id, crossing.key, crossing.value);
        transitions.push_back({static_cast<int32_t>(step.status), step.index, stack.depth, step.value});
    }
    return transitions;
}

void bind_region_stack(py::module_& m) {
    m.def(
        "_medium_region_stack_transitions",
        [](const std::vector<std::tuple<int32_t, int32_t, float>>& items) {
            std::vector<RegionCrossing> crossings;
            crossings.reserve(items.size());
            for (const auto& [region_id, key, value] : items) {
                crossings.push_back({region_id, key, value});
            }
            py::list out;
            for (const RegionStackTransition& t : region_stack_transitions(crossings)) {
                out.append(py::make_tuple(t.status, t.index, t.depth, static_cast<double>(t.value)));
            }
            return out;
        },
        py::arg("crossings"),
        "Replays boundary crossings (region id, key, value) on an empty medium region stack; returns one "
        "(status, index, depth, value) tuple per crossing (status 0 entered, 1 left, 2 stack full).");
}

}  // namespace orvik::medium

namespace {
const orvik::NativeModelBindingRegistrar registrar("medium.region_stack", &orvik::medium::bind_region_stack);
}
