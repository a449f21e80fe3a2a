// Publication of a joint thermo-physiology result into the CPU scene. The
// scene's thermal arrays, slot 0, StateField rows, Turbid store, catalogue,
// field registry and counters change together or not at all: everything is
// staged on copies, the checkpoints come next, and only then is it swapped in.
#include "backends/cpu/scene/embree_scene_manager.h"
#include "backends/cpu/processes/joint_thermo_physiology.h"
#include "physiology/joint_thermal_inputs.h"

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

    physiology::StagedJointThermalInputs inputs =
        physiology::stage_joint_thermal_inputs(*this, thermal, "Embree joint StateField descriptor base is invalid");
    physiology::JointThermalPublication record = publication;

    check_turbid_commit_failure("joint_before_publish");

    // Nothing below can fail.
    if (has_turbid_states) apply_turbid_state_commit(staged, turbid_commit);
    swap_staged_primitive_inputs(inputs.inputs, inputs.rows);
    joint_publication_ = std::move(record);
}

}  // namespace orvik::embree
