// The native binding "process.plant", written once over a module's scene
// manager and executors: a module registers it under that id once its scene
// manager exists.
#pragma once

#include "core/scene/scene_description.h"
#include "physiology/bindings/plant_process_bodies.h"

#include <pybind11/pybind11.h>

#include <string>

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

// Defines solve_physiology, execute_photosynthesis_process_static,
// extract_absorbed_par, execute_photosynthesis_process_dynamic and
// execute_energy_balance_process with `suffix`, in this order (the last two
// only when given), each (scene, request) with the interpreter lock held
// throughout.
template <class Scene, class SceneArg = const SceneDescription&>
void register_plant_process_bindings(pybind11::module_& m, const std::string& suffix,
                                     const ProcessExecutors<Scene, SceneArg>& run) {
    namespace py = pybind11;
    m.def(("solve_physiology" + suffix).c_str(),
          [run = run.run_physiology_solver](Scene& scene, const py::dict& request) {
              return solve_physiology(request, [&](auto& result, const auto& q) { run(scene, result, q); });
          },
          py::arg("scene"), py::arg("request"));
    m.def(("execute_photosynthesis_process_static" + suffix).c_str(),
          [run = run.run_photosynthesis_process_static](Scene& scene, const py::dict& request) {
              return execute_photosynthesis_process_static(request,
                                                           [&](auto& result, const auto& q) { run(scene, result, q); });
          },
          py::arg("scene"), py::arg("request"));
    m.def(("extract_absorbed_par" + suffix).c_str(),
          [run = run.run_absorbed_par_extraction](Scene& scene, const py::dict& request) {
              return extract_absorbed_par(request, [&](const auto& q) { return run(scene, q); });
          },
          py::arg("scene"), py::arg("request"));
    if (run.run_photosynthesis_process_dynamic == nullptr || run.run_energy_balance_process == nullptr) return;
    m.def(("execute_photosynthesis_process_dynamic" + suffix).c_str(),
          [run = run.run_photosynthesis_process_dynamic](Scene& scene, const py::dict& request) {
              return execute_photosynthesis_process_dynamic(
                  request, [&](auto& result, const auto& q) { run(scene, result, q); });
          },
          py::arg("scene"), py::arg("request"));
    m.def(("execute_energy_balance_process" + suffix).c_str(),
          [run = run.run_energy_balance_process](Scene& scene, const py::dict& request) {
              return execute_energy_balance_process(request,
                                                    [&](auto& result, const auto& q) { run(scene, result, q); });
          },
          py::arg("scene"), py::arg("request"));
}

}  // namespace orvik::process
