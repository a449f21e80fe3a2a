// The body of the Turbid radiation stage, written once over a module's
// hooks: program choice, domain lookup, strict request reading, then the
// staged protocol, holding the scene's gate; the run hook runs without the
// interpreter lock.
#pragma once

#include "core/bindings/field_program_metadata.h"
#include "physiology/bindings/request_arrays.h"
#include "physiology/bindings/turbid_process_dicts.h"
#include "physiology/bindings/turbid_radiation_reader.h"
#include "physiology/turbid_process_hooks.h"

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <string>
#include <vector>

namespace orvik::process {

template <class Scene, class Staged>
using TurbidRadiationHooks = turbid::TurbidProcessHooks<Scene, turbid::TurbidRadiationRequest, Staged>;

// One dict per group, in order: "instance_id", "model_id", "leaf_area",
// "support", "p_sun", then the three spectra as lists of floats.
inline pybind11::list radiation_groups_list(const std::vector<turbid::TurbidRadiationGroup>& groups) {
    pybind11::list list;
    for (const turbid::TurbidRadiationGroup& g : groups) {
        pybind11::dict d;
        d["instance_id"] = g.instance_id;
        d["model_id"] = g.model_id;
        d["leaf_area"] = g.leaf_area;
        d["support"] = g.support;
        d["p_sun"] = g.p_sun;
        d["absorbed_sw_direct"] = pybind11::cast(g.absorbed_sw_direct);
        d["absorbed_sw_diffuse"] = pybind11::cast(g.absorbed_sw_diffuse);
        d["absorbed_sw_expected"] = pybind11::cast(g.absorbed_sw_expected);
        list.append(std::move(d));
    }
    return list;
}

// {"state_token", "wavelengths", "units" = "W m-2 leaf area", "diagnostics"
// = "components", "groups", "backend", "workflow" = "turbid_radiation_field",
// "executor", "native" = True}, then the field_program_* keys when a program
// was selected. The staged result exposes `token` and `groups`.
template <class NativeScene, class Scene, class Staged>
pybind11::dict execute_turbid_radiation_field(Scene& scene, std::uint64_t domain_handle, const pybind11::dict& request,
                                              const turbid::TurbidProcessWords& words,
                                              const TurbidRadiationHooks<Scene, Staged>& hooks) {
    namespace py = pybind11;
    const bindings::CallTurns turns(scene);
    const backend::FieldProgramSelection selection = turbid::select_turbid_field_program<NativeScene>(scene, words);
    const turbid::TurbidDomain& domain = scene.turbid_tables().domains.find(domain_handle);
    const turbid::TurbidRadiationRequest parsed = turbid::parse_turbid_radiation_request(request, domain);
    return turbid::run_turbid_process(
        scene, domain, parsed, turbid::TurbidStateToken{}, turbid::released_run(hooks), [&](const Staged& staged) {
            py::dict result;
            result["state_token"] = turbid::radiation_token_dict(staged.token, words.backend, words.executor);
            result["wavelengths"] = make_vector_array(parsed.owned_wavelengths);
            result["units"] = "W m-2 leaf area";
            result["diagnostics"] = "components";
            result["groups"] = radiation_groups_list(staged.groups);
            result["backend"] = std::string(words.backend);
            result["workflow"] = turbid::kRadiationWorkflow;
            result["executor"] = std::string(words.executor);
            result["native"] = true;
            backend::add_field_program_metadata(result, selection);
            return result;
        });
}

}  // namespace orvik::process
