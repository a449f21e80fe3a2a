// What a closure executor does to its scene around the driver: the request's
// emissivities go in first, and a run that fails puts the scene's thermal
// inputs back. Shared by every backend's closure executors.
#pragma once

#include "core/scene/scene_description.h"
#include "physiology/plant_requests.h"

#include <utility>

namespace orvik::physiology {

// Installs `emissivity` as the scene's primitive emissivities and returns
// closure(). Should closure() throw, the scene's temperatures, emissivities
// and temperature StateField are put back as they were before the call and
// the exception goes on: a failed closure publishes nothing.
template <class Closure>
auto run_closure_on_scene(SceneDescription& scene, F32Span emissivity, Closure&& closure) {
    ScenePrimitiveInputs::ThermalSnapshot before = scene.primitive_inputs().snapshot_thermal_inputs();
    try {
        scene.primitive_inputs().set_primitive_emissivities({emissivity.begin(), emissivity.end()},
                                                            scene.n_primitives());
        return std::forward<Closure>(closure)();
    } catch (...) {
        scene.primitive_inputs().restore_thermal_inputs(std::move(before));
        scene.upload_process_field_descriptors();
        throw;
    }
}

}  // namespace orvik::physiology
