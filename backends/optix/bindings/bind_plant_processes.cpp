// The native binding "process.plant" of the CUDA module: the plant processes
// with the suffix _optix, the simulator first.
#include "backends/optix/bindings/bind_scene_manager.h"
#include "backends/optix/bindings/bind_simulator.h"
#include "backends/optix/bindings/simulator_turn.h"
#include "backends/optix/processes/plant_closure_executors.h"
#include "backends/optix/processes/plant_process_executors.h"
#include "core/bindings/native_model_registry.h"
#include "physiology/bindings/plant_process_binding.h"

namespace orvik::optix {
namespace {

using Executors = process::SimulatorProcessExecutors<Simulator, SceneManager>;

void bind_plant_processes(pybind11::module_& m) {
    // The closures' executors are overloaded: the one over the module's own launch.
    constexpr auto dynamic =
        static_cast<decltype(Executors::run_photosynthesis_process_dynamic)>(&run_photosynthesis_process_dynamic);
    constexpr auto energy_balance =
        static_cast<decltype(Executors::run_energy_balance_process)>(&run_energy_balance_process);
    process::register_plant_process_bindings<Simulator, SceneManager>(
        m, "_optix",
        Executors{turn_taking<&run_physiology_solver>, turn_taking<&run_photosynthesis_process_static>,
                  turn_taking<&run_absorbed_par_extraction>, turn_taking<dynamic>, turn_taking<energy_balance>});
}

const NativeModelBindingRegistrar plant_processes_registrar("process.plant", &bind_plant_processes);

}  // namespace
}  // namespace orvik::optix
