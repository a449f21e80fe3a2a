// The native binding "process.radiative_coupling" of the Vulkan module: the
// joint thermo-physiology functions on VulkanSceneManager with the suffix
// _vulkan, the joint program's file digest as their source identity.
#include "backends/vulkan/bindings/bind_scene_manager.h"
#include "backends/vulkan/processes/joint_thermo_physiology.h"
#include "backends/vulkan/runtime/shader_files.h"
#include "core/bindings/native_model_registry.h"
#include "core/scene/native_field_scene.h"
#include "physiology/bindings/joint_process_binding.h"

namespace orvik::vulkan {
namespace {

void publish_vulkan_joint(VulkanSceneManager& scene, VulkanJointThermoPhysiologyResult& result) {
    scene.publish_joint_thermal_state(result);
}

// A derived state's values and convergence are the two device Buffers.
std::pair<bool, bool> vulkan_joint_carries_turbid_state(const VulkanJointThermoPhysiologyResult& result) {
    return {result.turbid_state_planes != nullptr, result.turbid_convergence != nullptr};
}

std::string vulkan_joint_source_identity(const VulkanSceneManager& scene) {
    return artifact_sha256(program_path(scene.trace_shader(), kJointThermoPhysiologyProgramFile));
}

void bind_vulkan_radiative_coupling(pybind11::module_& m) {
    process::register_radiative_coupling_bindings<NativeFieldScene>(
        m, {"_vulkan", "vulkan", kJointThermoPhysiologyExecutor, "", backend::kProcessFieldProgramCapacity},
        process::JointProcessHooks<VulkanSceneManager, VulkanJointThermoPhysiologyResult>{
            &run_joint_thermo_physiology, &publish_vulkan_joint, &vulkan_joint_carries_turbid_state,
            &vulkan_joint_source_identity});
}

const NativeModelBindingRegistrar vulkan_radiative_coupling_registrar("process.radiative_coupling",
                                                                      &bind_vulkan_radiative_coupling);

}  // namespace
}  // namespace orvik::vulkan
