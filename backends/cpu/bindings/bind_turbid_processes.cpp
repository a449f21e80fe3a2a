// The Turbid process functions of the CPU module, each under its own native
// binding: the radiation stage, the static physiology and the energy
// balance.
#include "backends/cpu/bindings/turbid_token_words.h"
#include "backends/cpu/scene/embree_scene_manager.h"
#include "backends/cpu/scene/field_program_prologue.h"
#include "backends/cpu/processes/turbid_energy_balance.h"
#include "backends/cpu/processes/turbid_radiation.h"
#include "backends/cpu/processes/turbid_static_physiology.h"
#include "core/bindings/native_model_registry.h"
#include "core/scene/native_field_scene.h"
#include "physiology/bindings/turbid_energy_balance_body.h"
#include "physiology/bindings/turbid_radiation_body.h"
#include "physiology/bindings/turbid_static_physiology_body.h"

namespace orvik::embree {
namespace {

namespace py = pybind11;

// Only the executor differs between the three process functions; the backend name, program hash
// and capacity are common to them. The token words go in by address, which stays valid because
// cpu_turbid_token_words() returns a function-local static. The executor is a view, so its text
// has to outlive any use of the result.
turbid::TurbidProcessWords cpu_words(std::string_view executor) {
    return {"embree", executor, kCpuProgramSourceSha256, kCpuFieldProgramCapacity, &cpu_turbid_token_words()};
}

// Drops the staged store, the state and the groups.
template <class Staged>
void release_staged(Staged& staged) {
    // Assigning an empty object frees what the old value owned right away instead of at the end of
    // the owner's scope, and leaves staged usable as an empty value. Staged must therefore be
    // creatable from empty braces and assignable.
    staged = Staged{};
}

void register_turbid_radiation_bindings(py::module_& m) {
    // pos_only after the last argument makes all three positional, so a Python call that names
    // scene, domain_id or request raises TypeError.
    m.def(
        "_execute_turbid_radiation_field_embree",
        [](EmbreeSceneManager& scene, std::uint64_t domain_id, const py::dict& request) {
            // The hooks split a run into stage, commit and release. Staging sees the scene as
            // const and returns its results in a separate object; the commit hook is the one that
            // takes the scene as mutable. A stage that throws therefore leaves nothing to commit.
            // The token parameter is unnamed because stage_turbid_radiation needs only the scene,
            // the domain and the request.
            const process::TurbidRadiationHooks<EmbreeSceneManager, turbid::StagedTurbidRadiation> hooks{
                [](const EmbreeSceneManager& s, const turbid::TurbidDomain& domain,
                   const turbid::TurbidRadiationRequest& q,
                   const turbid::TurbidStateToken&) { return stage_turbid_radiation(s, domain, q); },
                [](EmbreeSceneManager& s, turbid::StagedTurbidRadiation& staged) {
                    // Publishes from the staged store, so this has to run before release_staged
                    // empties it.
                    s.commit_turbid_states(staged.store);
                },
                &release_staged<turbid::StagedTurbidRadiation>,
            };
            return process::execute_turbid_radiation_field<NativeFieldScene>(
                scene, domain_id, request, cpu_words(kTurbidRadiationExecutor), hooks);
        },
        py::arg("scene"), py::arg("domain_id"), py::arg("request"), py::pos_only(),
        "Runs the Turbid radiation stage on a domain and publishes its radiation-stage TurbidState. "
        "The sky lights the leaves from above the horizon; leaf optics are those of the scene's medium materials: the "
        "owners' reflectance, back_reflectance and transmittance are checked, and must agree on a shared medium, but "
        "do not enter the transport.");
}

void register_turbid_static_physiology_bindings(py::module_& m) {
    m.def(
        "_execute_turbid_static_physiology_embree",
        [](EmbreeSceneManager& scene, std::uint64_t domain_id, const py::dict& request) {
            // Same three hooks as for radiation, but staging also receives the token of the
            // radiation state whose leaves it solves, and passes it on.
            const process::TurbidStaticPhysiologyHooks<EmbreeSceneManager, turbid::StagedTurbidState> hooks{
                [](const EmbreeSceneManager& s, const turbid::TurbidDomain& domain,
                   const turbid::StaticPhysiologyRequest& q, const turbid::TurbidStateToken& radiation) {
                    // The reduction is handed in as a callable, so the stage function gets its
                    // reductions from this scene manager. The lambda holds the scene by reference
                    // and must not be kept beyond the stage call.
                    return stage_turbid_static_physiology(
                        s, domain, q, radiation,
                        [&s](const turbid::TurbidStateStore& store, const turbid::TurbidStateToken& token,
                             const turbid::TurbidDomainRegistry& domains,
                             std::span<const turbid::TurbidStateField> fields) {
                            return s.reduce_resident_turbid_state(store, token, domains, fields);
                        });
                },
                [](EmbreeSceneManager& s, turbid::StagedTurbidState& staged) { s.commit_turbid_states(staged.store); },
                &release_staged<turbid::StagedTurbidState>,
            };
            return process::execute_turbid_static_physiology<NativeFieldScene>(
                scene, domain_id, request, cpu_words(kTurbidStaticPhysiologyExecutor), hooks);
        },
        py::arg("scene"), py::arg("domain_id"), py::arg("request"), py::pos_only(),
        "Solves the leaves of a radiation-stage TurbidState and publishes its static-physiology state.");
}

void register_turbid_energy_balance_bindings(py::module_& m) {
    m.def(
        "_execute_turbid_energy_balance_embree",
        [](EmbreeSceneManager& scene, std::uint64_t domain_id, const py::dict& request) {
            // stage_turbid_energy_balance fits the hook's signature as it is, so it needs no
            // adapting lambda; changing its parameters means adding one here.
            const process::TurbidEnergyBalanceHooks<EmbreeSceneManager, turbid::StagedTurbidState> hooks{
                &stage_turbid_energy_balance,
                [](EmbreeSceneManager& s, turbid::StagedTurbidState& staged) { s.commit_turbid_states(staged.store); },
                &release_staged<turbid::StagedTurbidState>,
            };
            return process::execute_turbid_energy_balance<NativeFieldScene>(
                scene, domain_id, request, cpu_words(kTurbidEnergyBalanceExecutor), hooks);
        },
        py::arg("scene"), py::arg("domain_id"), py::arg("request"), py::pos_only(),
        "Solves sunlit and shaded leaf temperatures of a Turbid state against thermal leaf transport.");
}

// Each process has its own registrar and name, so each is a separate native binding. Within this
// file the registrars are constructed from top to bottom; the order relative to those of other
// source files is unspecified, so no binding may count on another file's having been registered
// first.
const NativeModelBindingRegistrar radiation_registrar("process.turbid_radiation", &register_turbid_radiation_bindings);
const NativeModelBindingRegistrar energy_balance_registrar("process.turbid_energy_balance",
                                                           &register_turbid_energy_balance_bindings);
const NativeModelBindingRegistrar static_physiology_registrar("process.turbid_static_physiology",
                                                              &register_turbid_static_physiology_bindings);

}  // namespace
}  // namespace orvik::embree
