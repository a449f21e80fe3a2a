// Binding of the native model "integrator.time_resolved_active": the event
// classifiers and the return timeline, so their contracts can be checked from
// Python.
#include "core/bindings/array_extents.h"
#include "core/bindings/checked_array.h"
#include "core/bindings/lidar_result_dict.h"
#include "core/bindings/native_model_registry.h"
#include "core/bindings/python_lock.h"
#include "models/lidar_event_classifiers.h"
#include "models/lidar_return_timeline.h"

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cmath>
#include <cstring>
#include <vector>

namespace py = pybind11;

namespace orvik::integrator {
namespace {

// _compile_lidar_return_timeline(points, pulse_times): returns
// {"emission_times", "arrival_times" (float64, s), "summary" (dict)}.
// Throws std::invalid_argument for arrays of the wrong shape.
py::dict compile_lidar_return_timeline(
    const bindings::CheckedArray<float, py::array::c_style | py::array::forcecast>& points,
    const bindings::CheckedArray<double, py::array::c_style | py::array::forcecast>& pulse_times) {
    // Runs first, while the interpreter lock is held, so a wrong shape raises before the element
    // data is read below.
    check_return_timeline_shapes(bindings::array_extents(points), bindings::array_extents(pulse_times));
    // Flattens the points row by row into a vector owned by this call; the pulse times are not
    // copied but read in place through their data pointer.
    const std::vector<float> records(points.data(), points.data() + points.size());
    const int count = static_cast<int>(pulse_times.size());
    // The lambda touches only the vector, a raw pointer and an int, no Python object, which is
    // what allows it to run without the lock. Both results come from the same inputs, so the
    // summary describes the same pulses as the timeline.
    const auto [timeline, summary] = bindings::without_python_lock([&] {
        return std::pair{TransientReturnTimeline(records, pulse_times.data(), count),
                         summarize_transient_timeline(records, pulse_times.data(), count)};
    });

    // The length comes from the emission times and sizes both copies, so the arrival times must
    // hold at least as many entries.
    const auto n = static_cast<py::ssize_t>(timeline.emission_seconds().size());
    py::array_t<double> emission(n);
    py::array_t<double> arrival(n);
    // An empty vector may return a null data pointer, which memcpy must not receive even for zero
    // bytes; an empty timeline therefore gives two zero-length arrays.
    if (n > 0) {
        std::memcpy(emission.mutable_data(), timeline.emission_seconds().data(), sizeof(double) * n);
        std::memcpy(arrival.mutable_data(), timeline.arrival_seconds().data(), sizeof(double) * n);
    }
    py::dict d;
    d["emission_times"] = emission;
    d["arrival_times"] = arrival;
    d["summary"] = bindings::make_lidar_timeline_summary(summary);
    return d;
}

void bind_time_resolved_active(py::module_& m) {
    m.def("_classify_lidar_trace_event", &classify_lidar_trace_event, py::arg("hit"),
          py::arg("hit_is_medium_boundary"));
    // The classifier reads NaN as a return; a caller's NaN is a mistake, not a return.
    m.def(
        "_classify_lidar_surface_event",
        [](bool range_accepted, float absolute_incidence_cosine) {
            // Infinities are refused along with NaN, and the test does not depend on
            // range_accepted, so a rejected range with a NaN cosine still raises ValueError.
            if (!std::isfinite(absolute_incidence_cosine)) {
                throw py::value_error("absolute_incidence_cosine must be finite");
            }
            return classify_lidar_surface_event(range_accepted, absolute_incidence_cosine);
        },
        py::arg("range_accepted"), py::arg("absolute_incidence_cosine"));
    m.def("_classify_lidar_volume_event", &classify_lidar_volume_event, py::arg("has_active_medium"),
          py::arg("directional_extinction"), py::arg("contribution"));
    m.def("_compile_lidar_return_timeline", &compile_lidar_return_timeline, py::arg("points"), py::arg("pulse_times"));
}

// Constructed during static initialisation; no other code here refers to the bind function.
const NativeModelBindingRegistrar time_resolved_active_registrar("integrator.time_resolved_active",
                                                                 &bind_time_resolved_active);

}  // namespace
}  // namespace orvik::integrator
