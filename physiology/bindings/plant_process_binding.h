// The native binding "process.plant", written once over a module's backend
// objects and executors: a module registers it under that id once its scene
// manager exists.
#pragma once

#include "core/bindings/scene_caller.h"
#include "core/scene/scene_description.h"
#include "physiology/bindings/plant_process_bodies.h"

#include <pybind11/pybind11.h>

#include <array>
#include <string>
#include <tuple>

namespace orvik::process {

// The executors of one module. The static ones are given the module's scene
// manager `Scene` as `SceneArg`: its scene description, or the manager
// itself where the executor needs the backend's objects. The closures take
// the scene manager, whose transport they run, and publish their
// temperatures on it; a module without them leaves them null.
template <class Scene, class SceneArg = const SceneDescription&>
struct ProcessExecutors {
    void (*run_physiology_solver)(SceneArg, physiology::PhysiologyResult&, const physiology::PhysiologyRequest&);
    void (*run_photosynthesis_process_static)(SceneArg, physiology::PhotosynthesisProcessResult&,
                                              const physiology::PhotosynthesisProcessRequest&);
    physiology::AbsorbedParResult (*run_absorbed_par_extraction)(SceneArg, const physiology::AbsorbedParRequest&);
    void (*run_photosynthesis_process_dynamic)(Scene&, physiology::DynamicPhotosynthesisResult&,
                                               const physiology::DynamicPhotosynthesisRequest&);
    void (*run_energy_balance_process)(Scene&, physiology::EnergyBalanceProcessResult&,
                                       const physiology::EnergyBalanceProcessRequest&);
};

// The executors of a module whose functions take a simulator before the
// scene: the solver takes the simulator alone. Null where the module has
// none yet.
template <class Simulator, class Scene>
struct SimulatorProcessExecutors {
    void (*run_physiology_solver)(Simulator&, physiology::PhysiologyResult&, const physiology::PhysiologyRequest&);
    void (*run_photosynthesis_process_static)(Simulator&, Scene&, physiology::PhotosynthesisProcessResult&,
                                              const physiology::PhotosynthesisProcessRequest&);
    physiology::AbsorbedParResult (*run_absorbed_par_extraction)(Simulator&, Scene&,
                                                                 const physiology::AbsorbedParRequest&);
    void (*run_photosynthesis_process_dynamic)(Simulator&, Scene&, physiology::DynamicPhotosynthesisResult&,
                                               const physiology::DynamicPhotosynthesisRequest&);
    void (*run_energy_balance_process)(Simulator&, Scene&, physiology::EnergyBalanceProcessResult&,
                                       const physiology::EnergyBalanceProcessRequest&);
};

// Defines name(objects..., request) over `body` with `run` bound to the
// objects, which run without the interpreter lock while the call holds the
// objects' gates; nothing when run is null.
template <class... Objects, class Run, class Body>
void def_plant_process(pybind11::module_& m, const std::string& name, Run run, Body body,
                       const std::array<const char*, sizeof...(Objects)>& names) {
    namespace py = pybind11;
    if (run == nullptr) return;
    auto function = [run, body](Objects&... objects, const py::dict& request) {
        const bindings::CallTurns turns(objects...);
        return body(request, [&](auto&... outputs) {
            return bindings::without_python_lock([&] { return run(objects..., outputs...); });
        });
    };
    std::apply([&](auto... object) { m.def(name.c_str(), function, py::arg(object)..., py::arg("request")); }, names);
}

// The five functions with `suffix`, in this order: solve_physiology,
// execute_photosynthesis_process_static, extract_absorbed_par,
// execute_photosynthesis_process_dynamic, execute_energy_balance_process;
// each (scene, request), those without an executor left out.
template <class Scene, class SceneArg = const SceneDescription&>
void register_plant_process_bindings(pybind11::module_& m, const std::string& suffix,
                                     const ProcessExecutors<Scene, SceneArg>& run) {
    def_plant_process<Scene>(m, "solve_physiology" + suffix, run.run_physiology_solver, &solve_physiology, {"scene"});
    def_plant_process<Scene>(m, "execute_photosynthesis_process_static" + suffix, run.run_photosynthesis_process_static,
                             &execute_photosynthesis_process_static, {"scene"});
    def_plant_process<Scene>(m, "extract_absorbed_par" + suffix, run.run_absorbed_par_extraction, &extract_absorbed_par,
                             {"scene"});
    def_plant_process<Scene>(m, "execute_photosynthesis_process_dynamic" + suffix,
                             run.run_photosynthesis_process_dynamic, &execute_photosynthesis_process_dynamic,
                             {"scene"});
    def_plant_process<Scene>(m, "execute_energy_balance_process" + suffix, run.run_energy_balance_process,
                             &execute_energy_balance_process, {"scene"});
}

// The same five in the same order, (simulator, request) for the solver and
// (simulator, scene, request) for the others.
template <class Simulator, class Scene>
void register_plant_process_bindings(pybind11::module_& m, const std::string& suffix,
                                     const SimulatorProcessExecutors<Simulator, Scene>& run) {
    def_plant_process<Simulator>(m, "solve_physiology" + suffix, run.run_physiology_solver, &solve_physiology,
                                 {"simulator"});
    def_plant_process<Simulator, Scene>(m, "execute_photosynthesis_process_static" + suffix,
                                        run.run_photosynthesis_process_static, &execute_photosynthesis_process_static,
                                        {"simulator", "scene"});
    def_plant_process<Simulator, Scene>(m, "extract_absorbed_par" + suffix, run.run_absorbed_par_extraction,
                                        &extract_absorbed_par, {"simulator", "scene"});
    def_plant_process<Simulator, Scene>(m, "execute_photosynthesis_process_dynamic" + suffix,
                                        run.run_photosynthesis_process_dynamic, &execute_photosynthesis_process_dynamic,
                                        {"simulator", "scene"});
    def_plant_process<Simulator, Scene>(m, "execute_energy_balance_process" + suffix, run.run_energy_balance_process,
                                        &execute_energy_balance_process, {"simulator", "scene"});
}

}  // namespace orvik::process
