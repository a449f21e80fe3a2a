// The native binding "process.plant" of the CPU module: the plant-process
// functions on EmbreeSceneManager with the suffix _cpu.
#include "backends/cpu/bindings/bind_embree_scene_manager.h"
#include "backends/cpu/processes/embree_closure_executors.h"
#include "core/bindings/native_model_registry.h"
#include "physiology/bindings/plant_process_binding.h"

namespace orvik::embree {
namespace {

void bind_plant_processes(pybind11::module_& m) {
    process::register_plant_process_bindings<EmbreeSceneManager>(
        m, "_cpu",
        {&run_physiology_solver, &run_photosynthesis_process_static, &run_absorbed_par_extraction,
         &run_photosynthesis_process_dynamic, &run_energy_balance_process});
}

const NativeModelBindingRegistrar plant_processes_registrar("process.plant", &bind_plant_processes);

}  // namespace
}  // namespace orvik::embree
