// The native binding "process.radiative_coupling" of the CPU module: the
// joint thermo-physiology functions on EmbreeSceneManager with the suffix
// _embree.
#include "backends/cpu/bindings/bind_embree_scene_manager.h"
#include "backends/cpu/bindings/turbid_token_words.h"
#include "backends/cpu/scene/field_program_prologue.h"
#include "backends/cpu/processes/joint_thermo_physiology.h"
#include "core/bindings/native_model_registry.h"
#include "core/scene/native_field_scene.h"
#include "physiology/bindings/joint_process_binding.h"

namespace orvik::embree {
namespace {

void publish(EmbreeSceneManager& scene, EmbreeJointThermoPhysiologyResult& result) {
    scene.publish_joint_result(result);
}

// A derived state carries its values and convergence on the host.
std::pair<bool, bool> carries_turbid_state(const EmbreeJointThermoPhysiologyResult& result) {
    const bool derived = result.first_token.state_id != 0;
    return {derived, derived};
}

void bind_radiative_coupling(pybind11::module_& m) {
    process::register_radiative_coupling_bindings<NativeFieldScene>(
        m, {"_embree", "embree", kJointThermoPhysiologyExecutor, kCpuProgramSourceSha256, kCpuFieldProgramCapacity},
        process::JointProcessHooks<EmbreeSceneManager, EmbreeJointThermoPhysiologyResult>{
            &run_joint_thermo_physiology, &publish, &carries_turbid_state});
}

const NativeModelBindingRegistrar radiative_coupling_registrar("process.radiative_coupling", &bind_radiative_coupling);

}  // namespace
}  // namespace orvik::embree
