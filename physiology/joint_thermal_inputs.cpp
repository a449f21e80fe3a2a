/*
 * Builds the inputs a joint result would publish on copies, leaving the scene itself untouched.
 * The vectors in `thermal` are moved from, so the caller must not count on their contents
 * afterwards, even when a later step throws.
 */
#include "physiology/joint_thermal_inputs.h"

#include <stdexcept>
#include <utility>

namespace orvik::physiology {

StagedJointThermalInputs stage_joint_thermal_inputs(const SceneDescription& scene, JointStagedThermalArrays& thermal,
                                                    const char* invalid_base) {
    StagedJointThermalInputs staged{scene.primitive_inputs(), scene.materials().property_fields()};
    ScenePrimitiveInputs& inputs = staged.inputs;
    if (thermal.primitive_temperature.empty()) {
        inputs.clear_primitive_temperatures();
    } else {
        inputs.set_primitive_temperatures(std::move(thermal.primitive_temperature), scene.n_primitives());
    }
    inputs.set_primitive_emissivities(std::move(thermal.primitive_emissivity), scene.n_primitives());
    inputs.set_instance_turbid_thermal_state(
        {std::move(thermal.instance_temperature_sunlit), std::move(thermal.instance_temperature_shaded),
         std::move(thermal.instance_sunlit_fraction), std::move(thermal.instance_emissivity)},
        static_cast<std::uint64_t>(scene.num_instances()));
    // A base equal to the row count is accepted, because the binding rows then directly follow the
    // last material row.
    if (inputs.process_descriptor_base() > staged.rows.size()) throw std::logic_error(invalid_base);
    inputs.upload_process_field_descriptors(staged.rows);
    return staged;
}

}  // namespace orvik::physiology
