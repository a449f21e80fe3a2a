// What a launch does not reach is the backend's missing feature, not a
// failure of the scene: Python sees BackendFeatureUnavailableError.
#pragma once

#include "backends/optix/transport/optical_backward.h"

#include <pybind11/pybind11.h>

namespace orvik::optix {

template <class Run>
auto refusing_missing_features(const Run& run) -> decltype(run()) {
    try {
        return run();
    } catch (const BackwardFeatureUnavailable& e) {
        namespace py = pybind11;
        const py::object error_class =
            py::module_::import("orvik._runtime.backends.interfaces").attr("BackendFeatureUnavailableError");
        const py::object error = error_class(py::str("optix"), py::str(e.feature()), py::str(e.what()));
        PyErr_SetObject(error_class.ptr(), error.ptr());
        throw py::error_already_set();
    }
}

}  // namespace orvik::optix
