// The native binding "process.sif", written once over a module's scene
// manager and executors: a module registers it under that id once its scene
// manager exists.
#pragma once

#include "core/bindings/scene_caller.h"
#include "core/scene/scene_description.h"
#include "physiology/bindings/sif_process_bodies.h"

#include <pybind11/pybind11.h>

#include <string>

namespace orvik::process {

// The SIF executors of one module, each given the module's scene manager
// `Scene` as `SceneArg`: its scene description, or the manager itself where
// the executor needs the backend's objects.
template <class Scene, class SceneArg = const SceneDescription&>
struct SifProcessExecutors {
    physiology::SifProcessResult (*run_sif_process_finalization)(SceneArg, const physiology::SifProcessRequest&);
    physiology::SifAssemblyResult (*run_sif_source_assembly)(SceneArg, const physiology::SifAssemblyRequest&);
    physiology::MeshSifAssemblyResult (*run_mesh_sif_source_assembly)(SceneArg,
                                                                      const physiology::MeshSifAssemblyRequest&);
};

// The executor `run` with the call's objects bound in, run without the
// interpreter lock.
template <class Run, class... Objects>
auto released(Run run, Objects&... objects) {
    return [run, &objects...](const auto& request) {
        return bindings::without_python_lock([&] { return run(objects..., request); });
    };
}

// Defines finalize_sif_process, assemble_sif_source and
// assemble_mesh_sif_source with `suffix`, in this order, each (scene,
// request), holding the scene's gate; the executor runs without the
// interpreter lock.
template <class Scene, class SceneArg = const SceneDescription&>
void register_sif_process_bindings(pybind11::module_& m, const std::string& suffix,
                                   const SifProcessExecutors<Scene, SceneArg>& run) {
    namespace py = pybind11;
    m.def(("finalize_sif_process" + suffix).c_str(),
          [run = run.run_sif_process_finalization](Scene& scene, const py::dict& request) {
              const bindings::CallTurns turns(scene);
              return finalize_sif_process(request, released(run, scene));
          },
          py::arg("scene"), py::arg("request"));
    m.def(("assemble_sif_source" + suffix).c_str(),
          [run = run.run_sif_source_assembly](Scene& scene, const py::dict& request) {
              const bindings::CallTurns turns(scene);
              return assemble_sif_source(request, released(run, scene));
          },
          py::arg("scene"), py::arg("request"));
    m.def(("assemble_mesh_sif_source" + suffix).c_str(),
          [run = run.run_mesh_sif_source_assembly](Scene& scene, const py::dict& request) {
              const bindings::CallTurns turns(scene);
              return assemble_mesh_sif_source(request, released(run, scene));
          },
          py::arg("scene"), py::arg("request"));
}

// The SIF executors of a module whose functions take a simulator first: the
// finalisation (simulator, scene, request), the assemblies (simulator,
// request).
template <class Simulator, class Scene>
struct SimulatorSifProcessExecutors {
    physiology::SifProcessResult (*run_sif_process_finalization)(Simulator&, Scene&,
                                                                 const physiology::SifProcessRequest&);
    physiology::SifAssemblyResult (*run_sif_source_assembly)(Simulator&, const physiology::SifAssemblyRequest&);
    physiology::MeshSifAssemblyResult (*run_mesh_sif_source_assembly)(Simulator&,
                                                                      const physiology::MeshSifAssemblyRequest&);
};

// The same three functions in the same order, with those arguments.
template <class Simulator, class Scene>
void register_sif_process_bindings(pybind11::module_& m, const std::string& suffix,
                                   const SimulatorSifProcessExecutors<Simulator, Scene>& run) {
    namespace py = pybind11;
    m.def(("finalize_sif_process" + suffix).c_str(),
          [run = run.run_sif_process_finalization](Simulator& simulator, Scene& scene, const py::dict& request) {
              const bindings::CallTurns turns(simulator, scene);
              return finalize_sif_process(request, released(run, simulator, scene));
          },
          py::arg("simulator"), py::arg("scene"), py::arg("request"));
    m.def(("assemble_sif_source" + suffix).c_str(),
          [run = run.run_sif_source_assembly](Simulator& simulator, const py::dict& request) {
              const bindings::CallTurns turns(simulator);
              return assemble_sif_source(request, released(run, simulator));
          },
          py::arg("simulator"), py::arg("request"));
    m.def(("assemble_mesh_sif_source" + suffix).c_str(),
          [run = run.run_mesh_sif_source_assembly](Simulator& simulator, const py::dict& request) {
              const bindings::CallTurns turns(simulator);
              return assemble_mesh_sif_source(request, released(run, simulator));
          },
          py::arg("simulator"), py::arg("request"));
}

}  // namespace orvik::process
