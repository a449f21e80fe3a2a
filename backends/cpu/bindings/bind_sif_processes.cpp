// The native binding "process.sif" of the CPU module: the SIF process
// functions on EmbreeSceneManager with the suffix _cpu.
#include "backends/cpu/bindings/bind_embree_scene_manager.h"
#include "backends/cpu/processes/sif_process_executors.h"
#include "core/bindings/native_model_registry.h"
#include "physiology/bindings/sif_process_binding.h"

namespace orvik::embree {
namespace {

void bind_sif_processes(pybind11::module_& m) {
    process::register_sif_process_bindings<EmbreeSceneManager>(
        m, "_cpu", {&run_sif_process_finalization, &run_sif_source_assembly, &run_mesh_sif_source_assembly});
}

const NativeModelBindingRegistrar sif_processes_registrar("process.sif", &bind_sif_processes);

}  // namespace
}  // namespace orvik::embree
