/*
 * Raises the scene's warning text as a Python UserWarning, except for a scene_mode run in thermal
 * mode.
 */
#include "core/bindings/unshaded_surfaces.h"

#include <pybind11/pybind11.h>

#include <string>

namespace orvik::bindings {

void warn_unshaded_surfaces(const SceneDescription& scene, RunLight light) {
    if (light == RunLight::scene_mode && scene.primitive_inputs().thermal_mode()) return;
    const std::string message = scene.unshaded_surface_warning();
    if (message.empty()) return;
    // Nonzero means a Python exception is already set, so it must be thrown on.
    if (PyErr_WarnEx(PyExc_UserWarning, message.c_str(), 1) != 0) throw pybind11::error_already_set();
}

}  // namespace orvik::bindings
