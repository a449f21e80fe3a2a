// The Turbid process functions of the Vulkan module, each under its own
// native binding: the radiation stage on the resident domain buffers, the
// static physiology on the resident radiation state, and the energy balance
// on the resident radiation or static-physiology state.
#include "backends/vulkan/bindings/bind_scene_manager.h"
#include "backends/vulkan/bindings/turbid_token_words.h"
#include "backends/vulkan/runtime/shader_files.h"
#include "backends/vulkan/scene/scene_manager.h"
#include "backends/vulkan/transport/turbid_leaf_rrt.h"
#include "backends/vulkan/turbid/turbid_energy_balance.h"
#include "backends/vulkan/turbid/turbid_radiation.h"
#include "backends/vulkan/turbid/turbid_static_physiology.h"
#include "core/bindings/native_model_registry.h"
#include "core/scene/native_field_scene.h"
#include "physiology/bindings/turbid_energy_balance_body.h"
#include "physiology/bindings/turbid_radiation_body.h"
#include "physiology/bindings/turbid_static_physiology_body.h"
#include "physiology/turbid_produced_state.h"

namespace orvik::vulkan {
namespace {

namespace py = pybind11;

// The shared body gets three hooks in a fixed order: one runs the stage and returns the staged
// result, one commits it, and one replaces it with an empty value, which releases whatever the
// staged value held. The lambda owns nothing beyond the call. The turn is declared first, so it is
// destroyed last and covers the shader identity, the run and the commit.
void register_vulkan_turbid_radiation_bindings(py::module_& m) {
    m.def(
        "_execute_turbid_radiation_field_vulkan",
        [](VulkanSceneManager& scene, std::uint64_t domain_id, const py::dict& request) {
            // The scene's turn before any read of it: another thread's build
            // may be writing it.
            const bindings::CallTurns turns(scene);
            // A scene that cannot run the stage is refused before the domain
            // is looked up.
            require_turbid_radiation_scene(scene);
            // The run mutates only the scene's kept buffers and pipelines,
            // never its published tables.
            const process::TurbidRadiationHooks<VulkanSceneManager, VulkanStagedTurbidRadiation> hooks{
                [&scene](const VulkanSceneManager&, const turbid::TurbidDomain& domain,
                         const turbid::TurbidRadiationRequest& q,
                         const turbid::TurbidStateToken&) { return run_turbid_radiation(scene, domain, q); },
                [](VulkanSceneManager& s, VulkanStagedTurbidRadiation& staged) {
                    // The commit writes through the scene the hook is given. The run hook ignores
                    // its const scene argument and uses the captured mutable one, because the run
                    // needs the scene's buffers and pipelines.
                    s.commit_turbid_radiation_state(staged);
                },
                [](VulkanStagedTurbidRadiation& staged) { staged = VulkanStagedTurbidRadiation{}; },
            };
            // The identity is computed on each call from the scene's current trace shader and the
            // program files listed here. A program added to this stage has to be added to this
            // list too, or the identity would not cover it.
            const std::string identity = shader_set_identity(
                scene.trace_shader(), {kTurbidLeafRrtProgramFile, kTurbidRadiationAssembleProgramFile});
            // identity is a named local declared before words, so it outlives them even if they
            // keep a view of it. The token words are a function-local static, so their address
            // stays valid after the call.
            const turbid::TurbidProcessWords words{"vulkan", kTurbidRadiationExecutor, identity,
                                                   static_cast<std::int32_t>(kTurbidLeafRrtFieldCapacity),
                                                   &vulkan_turbid_token_words()};
            // words and hooks are locals passed to the shared body, so the stage has to finish
            // before this call returns. A hook kept for later would refer to a scene whose turn is
            // over.
            return process::execute_turbid_radiation_field<NativeFieldScene>(scene, domain_id, request, words, hooks);
        },
        py::arg("scene"), py::arg("domain_id"), py::arg("request"), py::pos_only(),
        "Runs the Turbid radiation stage on a committed domain and publishes its device radiation-stage state. "
        "The sky lights the leaves from above the horizon; leaf optics are those of the scene's medium materials: the "
        "owners' reflectance, back_reflectance and transmittance are checked, and must agree on a shared medium, but "
        "do not enter the transport.");
}

// Same frame as the radiation stage, but the run hook also takes the token of the radiation state
// it starts from, and it checks its own product before handing it on.
void register_vulkan_turbid_static_physiology_bindings(py::module_& m) {
    m.def(
        "_execute_turbid_static_physiology_vulkan",
        [](VulkanSceneManager& scene, std::uint64_t domain_id, const py::dict& request) {
            // As the radiation stage: the turn first, then the scene is
            // refused before the domain.
            const bindings::CallTurns turns(scene);
            require_turbid_physiology_scene(scene);
            const process::TurbidStaticPhysiologyHooks<VulkanSceneManager, VulkanStagedTurbidState> hooks{
                [&scene](const VulkanSceneManager&, const turbid::TurbidDomain& domain,
                         const turbid::StaticPhysiologyRequest& q, const turbid::TurbidStateToken& radiation) {
                    // The run fills a local staged state. If it throws, or the check after it
                    // throws, the local is destroyed and the hook returns nothing to commit.
                    VulkanStagedTurbidState staged;
                    run_turbid_static_physiology(scene, staged, domain, q, radiation);
                    // The staged store and token are checked against the scene's domains before
                    // the state is returned, so an inconsistent state stops here and never reaches
                    // the commit hook.
                    turbid::check_produced_static_physiology_state(staged.store, staged.token,
                                                                   scene.turbid_tables().domains);
                    return staged;
                },
                [](VulkanSceneManager& s, VulkanStagedTurbidState& staged) {
                    s.commit_turbid_static_physiology_state(staged);
                },
                [](VulkanStagedTurbidState& staged) { staged = VulkanStagedTurbidState{}; },
            };
            // This stage lists its assembly program alone, while the radiation and energy-balance
            // stages list the leaf transport program as well.
            const std::string identity =
                shader_set_identity(scene.trace_shader(), {kTurbidPhysiologyAssembleProgramFile});
            const turbid::TurbidProcessWords words{"vulkan", kTurbidStaticPhysiologyExecutor, identity,
                                                   static_cast<std::int32_t>(kTurbidLeafRrtFieldCapacity),
                                                   &vulkan_turbid_token_words()};
            return process::execute_turbid_static_physiology<NativeFieldScene>(scene, domain_id, request, words, hooks);
        },
        py::arg("scene"), py::arg("domain_id"), py::arg("request"), py::pos_only(),
        "Solves the leaves of a resident radiation-stage TurbidState and publishes its device static-physiology "
        "state.");
}

// Same three hooks again. The source token may belong to a radiation or a static-physiology state,
// so the run receives its state id and not a token of one fixed stage.
void register_vulkan_turbid_energy_balance_bindings(py::module_& m) {
    m.def(
        "_execute_turbid_energy_balance_vulkan",
        [](VulkanSceneManager& scene, std::uint64_t domain_id, const py::dict& request) {
            // Held until the lambda returns, so that the identity, the run and the commit see the
            // same scene with no other call's turn between them.
            const bindings::CallTurns turns(scene);
            // The run mutates only the scene's kept buffers and pipelines,
            // never its published tables.
            const process::TurbidEnergyBalanceHooks<VulkanSceneManager, VulkanStagedTurbidState> hooks{
                [&scene](const VulkanSceneManager&, const turbid::TurbidDomain& domain,
                         const turbid::TurbidEnergyBalanceRequest& q, const turbid::TurbidStateToken& source) {
                    VulkanStagedTurbidState staged;
                    run_turbid_energy_balance(scene, staged, domain, q, source.state_id);
                    return staged;
                },
                [](VulkanSceneManager& s, VulkanStagedTurbidState& staged) { s.commit_staged_turbid_state(staged); },
                [](VulkanStagedTurbidState& staged) { staged = VulkanStagedTurbidState{}; },
            };
            // The leaf transport is listed because this stage solves the temperatures against the
            // longwave exchange between the leaves.
            const std::string identity = shader_set_identity(
                scene.trace_shader(), {kTurbidLeafRrtProgramFile, kTurbidEnergyBalanceAssembleProgramFile});
            const turbid::TurbidProcessWords words{"vulkan", kTurbidEnergyBalanceExecutor, identity,
                                                   static_cast<std::int32_t>(kTurbidLeafRrtFieldCapacity),
                                                   &vulkan_turbid_token_words()};
            return process::execute_turbid_energy_balance<NativeFieldScene>(scene, domain_id, request, words, hooks);
        },
        py::arg("scene"), py::arg("domain_id"), py::arg("request"), py::pos_only(),
        "Solves sunlit and shaded leaf temperatures of a resident Turbid state against the resident longwave leaf "
        "transport and publishes its device energy-balance state.");
}

// These objects hand over a name and a registration function when they are constructed at load
// time, before the module body calls install_native_model_bindings. No other code here refers to
// the functions above, so removing a registrar would remove its Python function without a build
// error.
const NativeModelBindingRegistrar vulkan_turbid_radiation_registrar("process.turbid_radiation",
                                                                    &register_vulkan_turbid_radiation_bindings);
const NativeModelBindingRegistrar vulkan_turbid_static_physiology_registrar(
    "process.turbid_static_physiology", &register_vulkan_turbid_static_physiology_bindings);
const NativeModelBindingRegistrar vulkan_turbid_energy_balance_registrar(
    "process.turbid_energy_balance", &register_vulkan_turbid_energy_balance_bindings);

}  // namespace
}  // namespace orvik::vulkan
