// Publication of a joint thermo-physiology result into the CPU scene. The
// scene's thermal arrays, slot 0, StateField rows, Turbid store, catalogue,
// field registry and counters change together or not at all: everything is
// staged on copies, the checkpoints come next, and only then is it swapped in.
#include "backends/cpu/scene/embree_scene_manager.h"
#include "backends/cpu/processes/joint_thermo_physiology.h"

#include <stdexcept>
#include <utility>

namespace orvik::embree {

void EmbreeSceneManager::publish_joint_result(EmbreeJointThermoPhysiologyResult& result) {
    publish_joint_state_fields(result.publication, result.thermal, result.staged_store,
                               result.first_token.state_id != 0);
}

void EmbreeSceneManager::publish_joint_state_fields(const physiology::JointThermalPublication& publication,
                                                    physiology::JointStagedThermalArrays& thermal,
                                                    turbid::TurbidStateStore& staged, bool has_turbid_states) {
    require_unpinned();
    StagedTurbidStateCommit turbid_commit;
    if (has_turbid_states) {
        turbid_commit = stage_turbid_state_commit(staged);
        check_turbid_commit_failure("derived_prune_stage");
    }

    // The thermal arrays and slot 0 (its revision the scene's plus one) on
    // a copy of the scene's inputs, the binding rows on a copy of its rows.
    ScenePrimitiveInputs inputs = std::as_const(*this).primitive_inputs();
    if (thermal.primitive_temperature.empty()) {
        inputs.clear_primitive_temperatures();
    } else {
        inputs.set_primitive_temperatures(std::move(thermal.primitive_temperature), n_primitives());
    }
    inputs.set_primitive_emissivities(std::move(thermal.primitive_emissivity), n_primitives());
    inputs.set_instance_turbid_thermal_state(
        {std::move(thermal.instance_temperature_sunlit), std::move(thermal.instance_temperature_shaded),
         std::move(thermal.instance_sunlit_fraction), std::move(thermal.instance_emissivity)},
        static_cast<std::uint64_t>(num_instances()));
    std::vector<PropertyField> rows = materials().property_fields();
    if (inputs.process_descriptor_base() > rows.size()) {
        throw std::logic_error("Embree joint StateField descriptor base is invalid");
    }
    inputs.upload_process_field_descriptors(rows);
    physiology::JointThermalPublication record = publication;

    check_turbid_commit_failure("joint_before_publish");

    // Nothing below can fail.
    if (has_turbid_states) apply_turbid_state_commit(staged, turbid_commit);
    swap_staged_primitive_inputs(inputs, rows);
    joint_publication_ = std::move(record);
}

}  // namespace orvik::embree
