// What a closure executor does to its scene around the driver: the request's
// emissivities go in first, and a run that fails puts the scene's thermal
// inputs back. Shared by every backend's closure executors.
#pragma once

#include "core/scene/scene_description.h"
#include "physiology/plant_requests.h"

#include <utility>

namespace orvik::physiology {

// The scene's side of a closure on the host inputs alone. A backend whose
// scene manager keeps device copies of them overloads both for its class
// (found by argument-dependent lookup), so the copies follow.
inline void install_closure_emissivities(SceneDescription& scene, F32Span emissivity) {
    scene.primitive_inputs().set_primitive_emissivities({emissivity.begin(), emissivity.end()}, scene.n_primitives());
}

inline void restore_closure_thermal_inputs(SceneDescription& scene, ScenePrimitiveInputs::ThermalSnapshot before) {
    scene.primitive_inputs().restore_thermal_inputs(std::move(before));
    scene.upload_process_field_descriptors();
}

// Installs `emissivity` as the scene's primitive emissivities and returns
// closure(). Should closure() throw, the scene's temperatures, emissivities
// and temperature StateField are put back as they were before the call and
// the exception goes on: a failed closure publishes nothing.
template <class Scene, class Closure>
auto run_closure_on_scene(Scene& scene, F32Span emissivity, Closure&& closure) {
    ScenePrimitiveInputs::ThermalSnapshot before = scene.primitive_inputs().snapshot_thermal_inputs();
    try {
        install_closure_emissivities(scene, emissivity);
        return std::forward<Closure>(closure)();
    } catch (...) {
        restore_closure_thermal_inputs(scene, std::move(before));
        throw;
    }
}

}  // namespace orvik::physiology
