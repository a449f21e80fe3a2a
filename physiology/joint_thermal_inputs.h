// A joint result's thermal arrays on their way into a scene: staged on
// copies of the scene's primitive inputs and PropertyField rows, so that a
// publication can run every step that may fail before it changes anything,
// then install both with SceneDescription::swap_staged_primitive_inputs.
#pragma once

#include "core/device/property_field.h"
#include "core/scene/scene_description.h"
#include "physiology/joint_result.h"

#include <vector>

namespace orvik::physiology {

struct StagedJointThermalInputs {
    ScenePrimitiveInputs inputs;
    std::vector<PropertyField> rows;
};

// The scene's inputs with the six arrays moved in (no primitive
// temperatures clear slot 0; any others publish slot 0 at the scene's
// process StateField revision + 1) and the scene's material rows followed
// by the binding rows of that publication. Throws the setters' refusals for
// arrays that do not fit the scene and std::logic_error
// `invalid_base` when the descriptor base lies past the rows.
StagedJointThermalInputs stage_joint_thermal_inputs(const SceneDescription& scene, JointStagedThermalArrays& thermal,
                                                    const char* invalid_base);

}  // namespace orvik::physiology
