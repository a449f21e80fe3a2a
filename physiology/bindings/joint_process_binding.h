// The native binding "process.radiative_coupling", written once over a
// module's scene manager and joint solve: the joint thermo-physiology run,
// its debug views and its one-shot faults. A device module's scene also
// keeps joint generation counters (joint_counters()) and a fail-next-
// generation fault; its functions then report the counters too. Every
// argument is positional; the solve runs without the interpreter lock.
#pragma once

#include "core/bindings/python_lock.h"
#include "core/bindings/scene_caller.h"
#include "core/field_program_native.h"
#include "physiology/bindings/joint_request_reader.h"
#include "physiology/bindings/joint_result_dict.h"
#include "physiology/bindings/request_arrays.h"
#include "physiology/joint_result_checks.h"

#include <pybind11/pybind11.h>

#include <cstdint>
#include <functional>
#include <string>
#include <utility>

namespace orvik::process {

// What a module writes into its joint results and program keys.
struct JointProcessWords {
    std::string suffix;           // of every function name: "_embree"
    std::string backend;          // "embree"
    std::string executor;         // "embree.cpp.joint_thermo_physiology"
    std::string source_identity;  // SHA-256 of the module's joint program source
    std::int32_t field_program_capacity = 0;
};

// The module's joint solve and publication. Result holds `publication`,
// `thermal`, `staged_store` and `first_token`; on a device module also the
// solve's `iteration_dispatches` and `scalar_downloads` (and
// `transport_traces` where the scene counts them).
template <class Scene, class Result>
struct JointProcessHooks {
    // A module whose solve needs more than the scene binds it in.
    std::function<Result(const Scene&, const physiology::JointThermoPhysiologyRequest&)> solve;
    // Publishes the whole result or throws with the scene unchanged.
    void (*publish)(Scene&, Result&);
    // Whether the result carries the values and the convergence of a
    // derived Turbid state.
    std::pair<bool, bool> (*carries_turbid_state)(const Result&);
    // The scene's program identity, taken at every run; null: the words'.
    std::string (*source_identity)(const Scene&) = nullptr;
};

// A scene of a device module: joint generation counters and the
// fail-next-generation fault.
template <class Scene>
concept JointDeviceScene = requires(Scene& scene) {
    scene.joint_counters();
    scene.fail_next_joint_generation();
};

// A scene of _trace_nv: besides what a device scene has, a one-shot fault
// of its staged thermal uploads, device arrays beside the host copies of its
// thermal inputs, and their addresses.
template <class Scene>
concept JointStagedUploadScene = JointDeviceScene<Scene> && requires(Scene& scene, const Scene& view) {
    scene.fail_next_joint_thermal_stage_allocation();
    view.joint_thermal_snapshot();
    view.joint_thermal_addresses();
};

// The six joint thermal arrays under their view keys, in order.
template <class Arrays>
pybind11::dict joint_thermal_dict(const Arrays& primitive_temperature, const Arrays& primitive_emissivity,
                                  const Arrays& instance_temperature_sunlit, const Arrays& instance_temperature_shaded,
                                  const Arrays& instance_sunlit_fraction, const Arrays& instance_emissivity) {
    pybind11::dict out;
    out["primitive_temperature"] = primitive_temperature;
    out["primitive_emissivity"] = primitive_emissivity;
    out["instance_temperature_sunlit"] = instance_temperature_sunlit;
    out["instance_temperature_shaded"] = instance_temperature_shaded;
    out["instance_sunlit_fraction"] = instance_sunlit_fraction;
    out["instance_emissivity"] = instance_emissivity;
    return out;
}

// Copies of the scene's host thermal inputs.
template <class Scene>
pybind11::dict joint_host_thermal_dict(const Scene& scene) {
    const auto& inputs = scene.primitive_inputs();
    const auto& instances = inputs.instance_turbid_thermal_state();
    return joint_thermal_dict(
        make_float32_array(inputs.primitive_temperatures()), make_float32_array(inputs.primitive_emissivities()),
        make_float32_array(instances.temperature_sunlit_k), make_float32_array(instances.temperature_shaded_k),
        make_float32_array(instances.sunlit_fraction), make_float32_array(instances.emissivity));
}

// A scene of _trace_nv counts the longwave transports of the solves it
// published too.
template <class Scene>
concept JointTransportTraceScene = requires(const Scene& scene) { scene.joint_transport_traces(); };

// The scene's generation and transfer counters, in the order of the
// module's debug and residency views; the transport traces where a module
// counts them.
inline void add_joint_counters(pybind11::dict& out, const physiology::JointResidencyCounters& c,
                               const std::uint64_t* transport_traces = nullptr) {
    out["joint_generation"] = c.joint_generation;
    out["mesh_generation"] = c.mesh_generation;
    out["turbid_generation"] = c.turbid_generation;
    if (transport_traces != nullptr) out["transport_traces"] = *transport_traces;
    out["iteration_dispatches"] = c.iteration_dispatches;
    out["scalar_downloads"] = c.scalar_downloads;
    out["element_downloads"] = c.element_downloads;
}

// Unselected without compiler Field requirements; otherwise the scene's
// native record (NativeScene, built from the scene) must equal the
// compiler's and the program "turbid" (with an optical turbid medium) or
// "mesh" must cover it. Throws the field-program mismatch.
template <class NativeScene, class Scene>
backend::FieldProgramSelection resolve_joint_field_program(const Scene& scene, const JointProcessWords& words) {
    const backend::FieldProgramState& state = scene.field_program_state();
    if (!state.has_requirements()) return {};
    const NativeScene native(scene);
    const char* program = scene.num_optical_turbid_media() > 0 ? "turbid" : "mesh";
    return backend::select_process_field_program(state, native.data(), words.backend, program, words.source_identity,
                                                 words.field_program_capacity);
}

// Program choice, request, solve, the armed result fault (taken once the
// solve has returned), pre-commit validation of a converged result, the
// dictionary (on a device module with "residency": the counters as the
// publication of a converged result leaves them), then publication of a
// converged result. Any failure leaves the scene as it was, but for a taken
// fault. The call holds the scene's gate; the solve runs without the
// interpreter lock.
template <class NativeScene, class Scene, class Result>
pybind11::dict execute_joint_thermo_physiology(Scene& scene, const pybind11::dict& request,
                                               const JointProcessWords& words,
                                               const JointProcessHooks<Scene, Result>& hooks) {
    const bindings::CallTurns turns(scene);
    JointProcessWords run_words = words;
    if (hooks.source_identity != nullptr) run_words.source_identity = hooks.source_identity(scene);
    const backend::FieldProgramSelection selection = resolve_joint_field_program<NativeScene>(scene, run_words);
    const physiology::JointThermoPhysiologyRequest parsed = parse_joint_thermo_physiology_request(request);
    Result result = bindings::without_python_lock([&] { return hooks.solve(std::as_const(scene), parsed); });
    if (const std::uint8_t fault = scene.take_joint_result_fault(); fault != 0) {
        inject_joint_result_fault(parsed, result.publication, result.thermal, result.first_token, fault - 1u);
    }
    const bool converged = result.publication.converged != 0;
    if (converged) {
        const auto [has_values, has_convergence] = hooks.carries_turbid_state(result);
        validate_joint_result(parsed, result.publication, result.thermal, scene.n_primitives(),
                              static_cast<std::uint64_t>(scene.num_instances()), result.staged_store,
                              scene.turbid_tables().domains, has_values, has_convergence);
    }
    pybind11::dict out = joint_result_dict(parsed, result.publication, words.backend, words.executor, selection);
    if constexpr (JointDeviceScene<Scene>) {
        physiology::JointResidencyCounters counters = scene.joint_counters();
        counters.advance(counters.joint_generation + (converged ? 1 : 0), result.iteration_dispatches,
                         result.scalar_downloads);
        pybind11::dict residency;
        if constexpr (JointTransportTraceScene<Scene>) {
            const std::uint64_t traces = scene.joint_transport_traces() + result.transport_traces;
            add_joint_counters(residency, counters, &traces);
        } else {
            add_joint_counters(residency, counters);
        }
        out["residency"] = residency;
    }
    if (converged) hooks.publish(scene, result);
    return out;
}

// Defines, in this order, _debug_joint_thermo_physiology,
// _debug_joint_thermal_publication, _fail_next_joint_result_validation and
// _execute_joint_thermo_physiology with the module's suffix; a device module
// begins with _fail_next_joint_generation and
// _fail_next_joint_result_validation.
template <class NativeScene, class Scene, class Result>
void register_radiative_coupling_bindings(pybind11::module_& m, const JointProcessWords& words,
                                          const JointProcessHooks<Scene, Result>& hooks) {
    namespace py = pybind11;
    const auto name = [&words](const char* function) { return function + words.suffix; };
    // An 8-bit kind: anything outside 0..255 is the binding's TypeError,
    // never a silently wrapped kind.
    const auto def_result_fault = [&] {
        bindings::def_with_call_turns(m, name("_fail_next_joint_result_validation").c_str(),
                                      [](Scene& scene, std::uint8_t kind) { scene.arm_joint_result_fault(kind); });
    };
    if constexpr (JointDeviceScene<Scene>) {
        bindings::def_with_call_turns(m, name("_fail_next_joint_generation").c_str(),
                                      [](Scene& scene) { scene.fail_next_joint_generation(); });
        def_result_fault();
    }
    bindings::def_with_call_turns(m, name("_debug_joint_thermo_physiology").c_str(), [](const Scene& scene) {
        py::dict out;
        if constexpr (JointDeviceScene<Scene>) add_joint_counters(out, scene.joint_counters());
        out["state_id"] = scene.joint_publication().joint_state_id;
        out["has_values"] = scene.has_joint_values();
        return out;
    });
    bindings::def_with_call_turns(m, name("_debug_joint_thermal_publication").c_str(),
                                  [](const Scene& scene) { return joint_host_thermal_dict(scene); });
    if constexpr (!JointDeviceScene<Scene>) def_result_fault();
    bindings::def_with_call_turns(
        m, name("_execute_joint_thermo_physiology").c_str(),
        [words, hooks](Scene& scene, const py::dict& request) {
            return execute_joint_thermo_physiology<NativeScene>(scene, request, words, hooks);
        },
        py::arg("scene"), py::arg("request"), py::pos_only());
}

// Module functions of a staged-upload module's joint run, each added at its
// place in the module's order; null while the module has no joint run.
struct JointRunRegistrations {
    void (*result_fault)(pybind11::module_&) = nullptr;
    void (*debug)(pybind11::module_&) = nullptr;
    void (*execute)(pybind11::module_&) = nullptr;
};

// Defines, in this order, _fail_next_joint_generation, (the run's result
// fault), _fail_next_joint_thermal_stage_allocation, (the run's debug
// view), _debug_joint_thermal_publication (the device arrays),
// _debug_joint_thermal_host_publication (their host copies),
// _debug_joint_thermal_allocation_identity (the six device addresses, 0
// for none) and (the run's execute function), with the module's suffix.
template <JointStagedUploadScene Scene>
void register_staged_joint_bindings(pybind11::module_& m, const std::string& suffix,
                                    const JointRunRegistrations& run = {}) {
    namespace py = pybind11;
    const auto name = [&suffix](const char* function) { return function + suffix; };
    bindings::def_with_call_turns(m, name("_fail_next_joint_generation").c_str(),
                                  [](Scene& scene) { scene.fail_next_joint_generation(); });
    if (run.result_fault != nullptr) run.result_fault(m);
    bindings::def_with_call_turns(m, name("_fail_next_joint_thermal_stage_allocation").c_str(),
                                  [](Scene& scene) { scene.fail_next_joint_thermal_stage_allocation(); });
    if (run.debug != nullptr) run.debug(m);
    bindings::def_with_call_turns(m, name("_debug_joint_thermal_publication").c_str(), [](const Scene& scene) {
        const auto s = scene.joint_thermal_snapshot();
        return joint_thermal_dict(
            make_float32_array(s.primitive_temperature), make_float32_array(s.primitive_emissivity),
            make_float32_array(s.instance_temperature_sunlit), make_float32_array(s.instance_temperature_shaded),
            make_float32_array(s.instance_sunlit_fraction), make_float32_array(s.instance_emissivity));
    });
    bindings::def_with_call_turns(m, name("_debug_joint_thermal_host_publication").c_str(),
                                  [](const Scene& scene) { return joint_host_thermal_dict(scene); });
    bindings::def_with_call_turns(m, name("_debug_joint_thermal_allocation_identity").c_str(), [](const Scene& scene) {
        const auto a = scene.joint_thermal_addresses();
        const auto word = [](auto address) { return py::int_(static_cast<std::uint64_t>(address)); };
        return joint_thermal_dict(word(a[0]), word(a[1]), word(a[2]), word(a[3]), word(a[4]), word(a[5]));
    });
    if (run.execute != nullptr) run.execute(m);
}

}  // namespace orvik::process
