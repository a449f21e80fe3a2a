// The body of the Turbid energy balance, written once over a module's
// hooks: program choice, domain lookup, strict request reading, then the
// staged protocol, holding the scene's gate; the run hook runs without the
// interpreter lock.
#pragma once

#include "core/bindings/field_program_metadata.h"
#include "physiology/bindings/turbid_energy_balance_reader.h"
#include "physiology/bindings/turbid_process_dicts.h"
#include "physiology/turbid_process_hooks.h"

#include <pybind11/pybind11.h>

#include <cstdint>
#include <string>

namespace orvik::process {

template <class Scene, class Staged>
using TurbidEnergyBalanceHooks = turbid::TurbidProcessHooks<Scene, turbid::TurbidEnergyBalanceRequest, Staged>;

// {"state_token", "groups", "diagnostics" = "components", "backend",
// "workflow" = "turbid_energy_balance", "executor", "native" = True}, then
// the four field_program_* keys when a program was selected. The program
// is chosen before the domain is looked up, so unmet requirements are
// reported ahead of a stale handle.
template <class NativeScene, class Scene, class Staged>
pybind11::dict execute_turbid_energy_balance(Scene& scene, std::uint64_t domain_handle, const pybind11::dict& request,
                                             const turbid::TurbidProcessWords& words,
                                             const TurbidEnergyBalanceHooks<Scene, Staged>& hooks) {
    namespace py = pybind11;
    const bindings::CallTurns turns(scene);
    const backend::FieldProgramSelection selection = turbid::select_turbid_field_program<NativeScene>(scene, words);
    const turbid::TurbidDomain& domain = scene.turbid_tables().domains.find(domain_handle);
    const turbid::TurbidEnergyBalanceRequest parsed =
        turbid::parse_turbid_energy_balance_request(request, domain, *words.tokens);
    return turbid::run_turbid_process(
        scene, domain, parsed, parsed.source_token, turbid::released_run(hooks), [&](const Staged& staged) {
            py::dict result;
            result["state_token"] = turbid::energy_balance_token_dict(staged.token, words.backend, words.executor);
            result["groups"] = turbid::state_groups_list(staged.groups);
            result["diagnostics"] = "components";
            result["backend"] = std::string(words.backend);
            result["workflow"] = turbid::kEnergyBalanceWorkflow;
            result["executor"] = std::string(words.executor);
            result["native"] = true;
            backend::add_field_program_metadata(result, selection);
            return result;
        });
}

}  // namespace orvik::process
