// The Turbid process functions of the CUDA module, each under its own native
// binding: the radiation stage on the resident domain buffers, the static
// physiology on the resident radiation state and the energy balance on a
// resident radiation or static-physiology state.
#include "backends/optix/bindings/bind_scene_manager.h"
#include "backends/optix/bindings/bind_simulator.h"
#include "backends/optix/bindings/simulator_turn.h"
#include "backends/optix/bindings/turbid_token_words.h"
#include "backends/optix/runtime/simulator.h"
#include "backends/optix/scene/scene_manager.h"
#include "backends/optix/turbid/turbid_energy_balance.h"
#include "backends/optix/turbid/turbid_radiation.h"
#include "backends/optix/turbid/turbid_static_physiology.h"
#include "core/bindings/native_model_registry.h"
#include "core/scene/native_field_scene.h"
#include "physiology/bindings/turbid_energy_balance_body.h"
#include "physiology/bindings/turbid_radiation_body.h"
#include "physiology/bindings/turbid_static_physiology_body.h"
#include "physiology/turbid_produced_state.h"

namespace orvik::optix {
namespace {

namespace py = pybind11;

// The field capacity of the leaf transport's "turbid" program.
constexpr std::int32_t kTurbidFieldProgramCapacity = 128;

// The identity of the native program of every Turbid stage (radiation,
// static physiology, energy balance): fixed with the module, not read from
// a program file, so that the three stages of one run name the same program.
constexpr char kTurbidKernelSourceIdentity[] = "2935a4030117232846950b6abce82af30853df2ae648254125b77b17bdaabcde";

// The words of a stage's results, with the identity of the native program it
// runs.
turbid::TurbidProcessWords optix_words(std::string_view identity, std::string_view executor) {
    // The struct takes the executor before the identity, the reverse of this function's
    // parameters; both are string views, so a swap would compile. The token words are passed by
    // address, which stays valid because they are a function-local static.
    return {"optix", executor, identity, kTurbidFieldProgramCapacity, &optix_turbid_token_words()};
}

// The shared body drives the stage through three hooks: the first runs it and returns a staged
// state, the second commits that state to the scene, the third drops it by assigning an empty one.
// Keeping the run apart from the commit means the scene's resident state is not replaced while the
// launch is still working.
void register_optix_turbid_radiation_bindings(py::module_& m) {
    m.def(
        "_execute_turbid_radiation_field_optix",
        [](Simulator& simulator, SceneManager& scene, std::uint64_t domain_id, const py::dict& request) {
            // The outer turn, which refuses a call nested in a running one on the same thread. The
            // run hook below takes an Inner turn, which re-enters these gates instead of being
            // refused.
            const SimulatorTurn turn(simulator, scene);
            // A scene that cannot run the stage is refused before the domain
            // is looked up.
            require_turbid_radiation_scene(scene);
            // The hooks are matched by position. The run hook ignores the const scene it is handed
            // and uses the captured one, because the run needs a mutable reference. The captures
            // refer to this call's arguments, so the hooks must not outlive it.
            const process::TurbidRadiationHooks<SceneManager, OptixStagedTurbidRadiation> hooks{
                [&simulator, &scene](const SceneManager&, const turbid::TurbidDomain& domain,
                                     const turbid::TurbidRadiationRequest& q, const turbid::TurbidStateToken&) {
                    // The pin taken by run_on_simulator ends when this hook returns, so the commit
                    // hook changes the scene after the pin is gone. The interpreter lock is
                    // released for the run alone.
                    return run_on_simulator(simulator, scene,
                                            [&] { return run_turbid_radiation(simulator, scene, domain, q); });
                },
                [](SceneManager& s, OptixStagedTurbidRadiation& staged) { s.commit_turbid_radiation_state(staged); },
                [](OptixStagedTurbidRadiation& staged) { staged = OptixStagedTurbidRadiation{}; },
            };
            // Stages differ in the executor named here and share the identity.
            const turbid::TurbidProcessWords words =
                optix_words(kTurbidKernelSourceIdentity, kTurbidRadiationExecutorOptix);
            return process::execute_turbid_radiation_field<NativeFieldScene>(scene, domain_id, request, words, hooks);
        },
        py::arg("simulator"), py::arg("scene"), py::arg("domain_id"), py::arg("request"), py::pos_only(),
        "Runs the Turbid radiation stage on a committed domain and publishes its device radiation-stage state. "
        "The sky lights the leaves from above the horizon; leaf optics are those of the scene's medium materials: the "
        "owners' reflectance, back_reflectance and transmittance are checked, and must agree on a shared medium, but "
        "do not enter the transport.");
}

// Follows the radiation stage's pattern of run, commit and drop, but starts from an existing
// radiation state, whose token the shared body passes to the run hook.
void register_optix_turbid_static_physiology_bindings(py::module_& m) {
    m.def(
        "_execute_turbid_static_physiology_optix",
        [](Simulator& simulator, SceneManager& scene, std::uint64_t domain_id, const py::dict& request) {
            const SimulatorTurn turn(simulator, scene);
            // As the radiation stage: the scene is refused before the domain.
            require_turbid_static_physiology_scene(scene);
            const process::TurbidStaticPhysiologyHooks<SceneManager, OptixStagedTurbidState> hooks{
                [&simulator, &scene](const SceneManager&, const turbid::TurbidDomain& domain,
                                     const turbid::StaticPhysiologyRequest& q,
                                     const turbid::TurbidStateToken& radiation) {
                    // The solver takes no simulator, yet it still goes through run_on_simulator
                    // for the gates, the current device, the pin and the release of the
                    // interpreter lock.
                    OptixStagedTurbidState staged = run_on_simulator(
                        simulator, scene, [&] { return run_turbid_static_physiology(scene, domain, q, radiation); });
                    // Placed between the run and the return, so the produced state is checked
                    // against the scene's domain table before the commit hook can receive it. By
                    // now run_on_simulator has returned and the interpreter lock is held again.
                    turbid::check_produced_static_physiology_state(staged.store, staged.token,
                                                                   scene.turbid_tables().domains);
                    return staged;
                },
                [](SceneManager& s, OptixStagedTurbidState& staged) {
                    // The energy balance stage commits through this same function and with the
                    // same staged type, so a change to either affects both stages.
                    s.commit_turbid_static_physiology_state(staged);
                },
                [](OptixStagedTurbidState& staged) { staged = OptixStagedTurbidState{}; },
            };
            const turbid::TurbidProcessWords words =
                optix_words(kTurbidKernelSourceIdentity, kTurbidStaticPhysiologyExecutorOptix);
            return process::execute_turbid_static_physiology<NativeFieldScene>(scene, domain_id, request, words, hooks);
        },
        py::arg("simulator"), py::arg("scene"), py::arg("domain_id"), py::arg("request"), py::pos_only(),
        "Solves the leaves of a resident radiation-stage TurbidState and publishes its device static-physiology "
        "state.");
}

// Constructed during static initialization, which passes the function on under its binding name.
// No code in this file calls the registration functions directly, so removing a registrar would
// drop its binding without a compile error.
const NativeModelBindingRegistrar optix_turbid_radiation_registrar("process.turbid_radiation",
                                                                   &register_optix_turbid_radiation_bindings);
const NativeModelBindingRegistrar optix_turbid_static_physiology_registrar(
    "process.turbid_static_physiology", &register_optix_turbid_static_physiology_bindings);

// Uses the hooks as the other two stages do. The source token may name a radiation state or a
// static-physiology state, so this stage can follow either one.
void register_optix_turbid_energy_balance_bindings(py::module_& m) {
    m.def(
        "_execute_turbid_energy_balance_optix",
        [](Simulator& simulator, SceneManager& scene, std::uint64_t domain_id, const py::dict& request) {
            // Both gates are held from here through the commit, so no other thread's turn on this
            // scene can come between the run and the publication of its state.
            const SimulatorTurn turn(simulator, scene);
            const process::TurbidEnergyBalanceHooks<SceneManager, OptixStagedTurbidState> hooks{
                [&simulator, &scene](const SceneManager&, const turbid::TurbidDomain& domain,
                                     const turbid::TurbidEnergyBalanceRequest& q,
                                     const turbid::TurbidStateToken& source) {
                    // Returns the staged state straight from the run, with no check in between as
                    // the static physiology hook has. Both references are captured because this
                    // solver needs the simulator as well as the scene.
                    return run_on_simulator(simulator, scene, [&] {
                        return run_turbid_energy_balance(simulator, scene, domain, q, source);
                    });
                },
                [](SceneManager& s, OptixStagedTurbidState& staged) {
                    // Energy-balance states are published through the static-physiology commit;
                    // the token inside the staged state goes with it.
                    s.commit_turbid_static_physiology_state(staged);
                },
                [](OptixStagedTurbidState& staged) { staged = OptixStagedTurbidState{}; },
            };
            const turbid::TurbidProcessWords words =
                optix_words(kTurbidKernelSourceIdentity, kTurbidEnergyBalanceExecutorOptix);
            return process::execute_turbid_energy_balance<NativeFieldScene>(scene, domain_id, request, words, hooks);
        },
        py::arg("simulator"), py::arg("scene"), py::arg("domain_id"), py::arg("request"), py::pos_only(),
        "Solves the leaf temperatures of a committed domain from a resident radiation or static-physiology state "
        "and publishes its device energy-balance state.");
}

const NativeModelBindingRegistrar optix_turbid_energy_balance_registrar("process.turbid_energy_balance",
                                                                        &register_optix_turbid_energy_balance_bindings);

}  // namespace
}  // namespace orvik::optix
