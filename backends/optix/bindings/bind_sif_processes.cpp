// The native binding "process.sif" of the CUDA module: the SIF process
// functions with the suffix _optix, the simulator first.
#include "backends/optix/bindings/bind_scene_manager.h"
#include "backends/optix/bindings/bind_simulator.h"
#include "backends/optix/bindings/simulator_turn.h"
#include "backends/optix/processes/sif_process_executors.h"
#include "core/bindings/native_model_registry.h"
#include "physiology/bindings/sif_process_binding.h"

namespace orvik::optix {
namespace {

void bind_sif_processes(pybind11::module_& m) {
    process::register_sif_process_bindings<Simulator, SceneManager>(
        m, "_optix",
        {turn_taking<&run_sif_process_finalization>, turn_taking<&run_sif_source_assembly>,
         turn_taking<&run_mesh_sif_source_assembly>});
}

const NativeModelBindingRegistrar sif_processes_registrar("process.sif", &bind_sif_processes);

}  // namespace
}  // namespace orvik::optix
