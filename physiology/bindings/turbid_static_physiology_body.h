// The body of the Turbid static physiology, written once over a module's
// hooks: program choice, domain lookup, strict request reading, then the
// staged protocol, holding the scene's gate; the run hook runs without the
// interpreter lock.
#pragma once

#include "core/bindings/field_program_metadata.h"
#include "physiology/bindings/request_arrays.h"
#include "physiology/bindings/turbid_process_dicts.h"
#include "physiology/bindings/turbid_static_physiology_reader.h"
#include "physiology/plant_results.h"
#include "physiology/turbid_process_hooks.h"

#include <pybind11/pybind11.h>

#include <cstdint>
#include <string>

namespace orvik::process {

template <class Scene, class Staged>
using TurbidStaticPhysiologyHooks = turbid::TurbidProcessHooks<Scene, turbid::StaticPhysiologyRequest, Staged>;

// {"state_token", "groups", "diagnostics" = "components", "backend",
// "workflow" = "turbid_static_physiology", "executor", "native" = True,
// "formulation" (uint8 per owner), "environment_fingerprint",
// "fingerprint_schema_version" = 2}, then the field_program_* keys when a
// program was selected. The run hook has checked the produced state.
template <class NativeScene, class Scene, class Staged>
pybind11::dict execute_turbid_static_physiology(Scene& scene, std::uint64_t domain_handle,
                                                const pybind11::dict& request, const turbid::TurbidProcessWords& words,
                                                const TurbidStaticPhysiologyHooks<Scene, Staged>& hooks) {
    namespace py = pybind11;
    const bindings::CallTurns turns(scene);
    const backend::FieldProgramSelection selection = turbid::select_turbid_field_program<NativeScene>(scene, words);
    const turbid::TurbidDomain& domain = scene.turbid_tables().domains.find(domain_handle);
    const turbid::StaticPhysiologyRequest parsed =
        turbid::parse_static_physiology_request(request, domain, *words.tokens);
    return turbid::run_turbid_process(
        scene, domain, parsed, parsed.radiation_token, turbid::released_run(hooks), [&](const Staged& staged) {
            const turbid::TurbidState* state = staged.store.find(staged.token.state_id);
            if (state == nullptr) turbid::throw_stale_turbid_state_token();
            py::dict result;
            result["state_token"] = turbid::static_physiology_token_dict(staged.token, words.backend, words.executor);
            result["groups"] = turbid::state_groups_list(staged.groups);
            result["diagnostics"] = "components";
            result["backend"] = std::string(words.backend);
            result["workflow"] = turbid::kStaticPhysiologyWorkflow;
            result["executor"] = std::string(words.executor);
            result["native"] = true;
            result["formulation"] = make_vector_array(state->formulation);
            result["environment_fingerprint"] = state->token.scientific_fingerprint;
            result["fingerprint_schema_version"] = physiology::kEnvironmentFingerprintSchemaVersion;
            backend::add_field_program_metadata(result, selection);
            return result;
        });
}

}  // namespace orvik::process
