// Publication of a joint thermo-physiology result into the Vulkan scene.
// The derived Turbid state and the joint generation go in together: both are
// staged first (the Turbid commit up to its last checkpoint, the thermal
// arrays and StateField rows on copies), so that no failure can leave the
// scene with a Turbid state of a generation it never adopted.
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <utility>

#include "backends/vulkan/processes/joint_thermo_physiology.h"
#include "backends/vulkan/scene/scene_manager.h"
#include "physiology/joint_thermal_inputs.h"

namespace orvik::vulkan {

void VulkanSceneManager::publish_joint_thermal_state(VulkanJointThermoPhysiologyResult& result) {
    require_unpinned();
    if (result.generation_state == nullptr) {
        throw std::invalid_argument("invalid staged Vulkan joint thermo-physiology values");
    }
    if (std::exchange(joint_.faults.fail_next_generation, 0) != 0) {
        throw std::runtime_error(
            "Vulkan joint thermo-physiology generation allocation failed. No fallback was performed.");
    }
    if (joint_.counters.joint_generation == std::numeric_limits<uint64_t>::max()) {
        throw std::overflow_error("Vulkan joint thermo-physiology generation exhausted. No fallback was performed.");
    }
    if (primitive_inputs().process_field_revision() == std::numeric_limits<uint64_t>::max()) {
        throw std::overflow_error("Vulkan process StateField revision exhausted. No fallback was performed.");
    }

    VulkanStagedTurbidState turbid;
    VulkanTurbidStateCommit turbid_commit;
    const bool has_turbid_state = result.first_token.state_id != 0;
    if (has_turbid_state) {
        turbid.store = std::move(result.staged_store);
        result.staged_store = turbid::TurbidStateStore{};
        turbid.token = result.first_token;
        turbid.state_planes = std::move(result.turbid_state_planes);
        turbid.convergence = std::move(result.turbid_convergence);
        turbid_commit = stage_static_physiology_state(turbid);
    }
    physiology::StagedJointThermalInputs inputs = physiology::stage_joint_thermal_inputs(
        *this, result.thermal, "Vulkan joint StateField descriptor base is invalid");

    check_turbid_commit_failure("joint_before_publish");

    // Nothing below can fail.
    if (has_turbid_state) apply_turbid_state_commit(turbid.store, turbid_commit);
    adopt_joint_generation(result, inputs, joint_.counters.joint_generation + 1);
}

void VulkanSceneManager::adopt_joint_generation(VulkanJointThermoPhysiologyResult& result,
                                                physiology::StagedJointThermalInputs& inputs,
                                                uint64_t generation) noexcept {
    joint_.publication = std::move(result.publication);
    joint_.element_state = std::move(result.generation_state);
    // The thermal arrays, slot 0 and the PropertyField rows it was
    // registered into; the next dispatch recompiles the material tables.
    swap_staged_primitive_inputs(inputs.inputs, inputs.rows);
    joint_.counters.advance(generation, result.iteration_dispatches, result.scalar_downloads);
}

}  // namespace orvik::vulkan
