// Python surface of the medium region stack ("medium.region_stack").
#include "core/bindings/native_model_registry.h"
#include "core/bindings/python_lock.h"
#include "core/bindings/sequence_items.h"
#include "models/region_stack.h"

#include <cmath>

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

namespace py = pybind11;

namespace orvik::medium {
namespace {

void bind_region_stack(py::module_& m) {
    m.def(
        "_medium_region_stack_transitions",
        [](const bindings::SequenceArgument<std::tuple<int32_t, int32_t, float>>& items) {
            // The crossings are copied into native records first, so that the replay can run
            // without the interpreter lock.
            std::vector<RegionCrossing> crossings;
            crossings.reserve(items.size());
            for (const auto& [region_id, key, value] : items) {
                // One infinite or NaN value refuses the whole call before any crossing is
                // replayed, so there are no partial results.
                if (!std::isfinite(value)) throw py::value_error("crossing value must be finite");
                crossings.push_back({region_id, key, value});
            }
            py::list out;
            const auto transitions = bindings::without_python_lock([&] { return region_stack_transitions(crossings); });
            for (const RegionStackTransition& t : transitions) {
                // The tuples do not repeat the region id, so callers pair them with their
                // crossings by position; inserting or dropping an entry here would break that
                // pairing.
                out.append(py::make_tuple(t.status, t.index, t.depth, static_cast<double>(t.value)));
            }
            return out;
        },
        py::arg("crossings"),
        "Replays boundary crossings (region id, key, value) on an empty medium region stack; returns one "
        "(status, index, depth, value) tuple per crossing (status 0 entered, 1 left, 2 stack full).");
}

// The constructor registers the binder during static initialisation, under the model's name.
const NativeModelBindingRegistrar region_stack_registrar("medium.region_stack", &bind_region_stack);

}  // namespace
}  // namespace orvik::medium
