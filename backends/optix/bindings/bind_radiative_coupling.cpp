// The native binding "process.radiative_coupling" of the CUDA module: the
// joint thermo-physiology run on a Simulator and SceneManager, its debug
// view, the joint thermal publication views and the one-shot faults, with
// the suffix _optix.
#include <cstdint>
#include <utility>

#include "backends/optix/bindings/bind_scene_manager.h"
#include "backends/optix/bindings/bind_simulator.h"
#include "backends/optix/bindings/simulator_turn.h"
#include "backends/optix/processes/joint_result.h"
#include "backends/optix/processes/joint_run.h"
#include "backends/optix/runtime/simulator.h"
#include "backends/optix/scene/scene_manager.h"
#include "core/bindings/native_model_registry.h"
#include "core/field_program_native.h"
#include "core/scene/native_field_scene.h"
#include "physiology/bindings/joint_process_binding.h"

namespace orvik::optix {
namespace {

namespace py = pybind11;
using Result = JointThermoPhysiologyResult;

void def_joint_result_fault(py::module_& m) {
    // An 8-bit kind: anything outside 0..255 is the binding's TypeError.
    bindings::def_with_call_turns(m, "_fail_next_joint_result_validation_optix",
                                  [](SceneManager& scene, std::uint8_t kind) { scene.arm_joint_result_fault(kind); });
}

// Takes the scene as const and only reads its counters and publication state, so it can be called
// between runs to inspect what the last one left.
void def_joint_debug(py::module_& m) {
    bindings::def_with_call_turns(m, "_debug_joint_thermo_physiology_optix", [](const SceneManager& scene) {
        py::dict out;
        // Held in a local because add_joint_counters takes it by address; the local must stay
        // alive across that call.
        const std::uint64_t traces = scene.joint_transport_traces();
        process::add_joint_counters(out, scene.joint_counters(), &traces);
        out["state_id"] = scene.joint_publication().joint_state_id;
        out["has_values"] = scene.has_joint_values();
        return out;
    });
}

// Registered with plain m.def, unlike the two functions above, because the body takes its own
// turn, one that covers the simulator as well as the scene.
void def_joint_execute(py::module_& m) {
    m.def(
        "_execute_joint_thermo_physiology_optix",
        [](Simulator& simulator, SceneManager& scene, const py::dict& request) {
            // Declared first so that the turn is held through parsing, launch and publication, and
            // is released last, also when an exception leaves the function.
            const SimulatorTurn turn(simulator, scene);
            const process::JointProcessWords words{"_optix", "optix", kJointThermoPhysiologyExecutorOptix,
                                                   kJointSourceIdentityOptix, backend::kProcessFieldProgramCapacity};
            // The shared driver is independent of the backend; these hooks supply the run, the
            // publication and the two flags in the order the struct expects them. They capture
            // simulator and scene by reference, which is valid because hooks does not outlive this
            // call.
            const process::JointProcessHooks<SceneManager, Result> hooks{
                [&simulator, &scene](const SceneManager&, const physiology::JointThermoPhysiologyRequest& q) {
                    // The hook is handed a const scene, but the run needs a mutable one, so it
                    // ignores that parameter and uses the captured reference. The result is
                    // created outside the launch and filled by reference, then returned once
                    // run_on_simulator has finished.
                    Result result;
                    run_on_simulator(simulator, scene,
                                     [&] { run_joint_thermo_physiology(result, simulator, scene, q); });
                    return result;
                },
                [](SceneManager& s, Result& result) { s.publish_joint_thermal_state(result); },
                [](const Result& result) {
                    // Turns the two stored values into booleans, first for the state values and
                    // then for the convergence; the order in the pair matters, as both have the
                    // same type.
                    return std::pair{result.turbid_state_values.get() != 0, result.turbid_convergence.get() != 0};
                }};
            return process::execute_joint_thermo_physiology<NativeFieldScene>(scene, request, words, hooks);
        },
        py::arg("simulator"), py::arg("scene"), py::arg("request"), py::pos_only());
}

void bind_optix_radiative_coupling(py::module_& m) {
    process::register_staged_joint_bindings<SceneManager>(
        m, "_optix", {&def_joint_result_fault, &def_joint_debug, &def_joint_execute});
}

// Constructing this constant while the module is being loaded is what registers the binding under
// its name; nothing in this file calls the bind function directly.
const NativeModelBindingRegistrar optix_radiative_coupling_registrar("process.radiative_coupling",
                                                                     &bind_optix_radiative_coupling);

}  // namespace
}  // namespace orvik::optix
