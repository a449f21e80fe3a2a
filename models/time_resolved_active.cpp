// Binding of the native model "integrator.time_resolved_active": the event
// classifiers and the return timeline, so their contracts can be checked from
// Python.
#include "core/native_model_registry.h"
#include "models/lidar_event_classifiers.h"
#include "models/lidar_return_timeline.h"

namespace py = pybind11;

namespace orvik::integrator {

void bind_time_resolved_active(py::module_& m) {
    m.def("_classify_lidar_trace_event", &classify_lidar_trace_event, py::arg("hit"),
          py::arg("hit_is_medium_boundary"));
    m.def("_classify_lidar_surface_event", &classify_lidar_surface_event, py::arg("range_accepted"),
          py::arg("absolute_incidence_cosine"));
    m.def("_classify_lidar_volume_event", &classify_lidar_volume_event, py::arg("has_active_medium"),
          py::arg("directional_extinction"), py::arg("contribution"));
    m.def("_compile_lidar_return_timeline", &compile_lidar_return_timeline, py::arg("points"),
          py::arg("pulse_times"));
}

}  // namespace orvik::integrator

namespace {
const orvik::NativeModelBindingRegistrar registrar("integrator.time_resolved_active",
                                                   &orvik::integrator::bind_time_resolved_active);
}  // namespace
