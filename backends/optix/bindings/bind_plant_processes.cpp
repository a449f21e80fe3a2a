// The native binding "process.plant" of the CUDA module: the plant processes
// with the suffix _optix, the simulator first.
#include "backends/optix/bindings/bind_scene_manager.h"
#include "backends/optix/bindings/bind_simulator.h"
#include "backends/optix/processes/plant_closure_executors.h"
#include "backends/optix/processes/plant_process_executors.h"
#include "core/bindings/native_model_registry.h"
#include "physiology/bindings/plant_process_binding.h"

namespace orvik::optix {
namespace {

void bind_plant_processes(pybind11::module_& m) {
    process::register_plant_process_bindings<Simulator, SceneManager>(
        m, "_optix",
        {&run_physiology_solver, &run_photosynthesis_process_static, &run_absorbed_par_extraction,
         &run_photosynthesis_process_dynamic, &run_energy_balance_process});
}

const NativeModelBindingRegistrar plant_processes_registrar("process.plant", &bind_plant_processes);

}  // namespace
}  // namespace orvik::optix
