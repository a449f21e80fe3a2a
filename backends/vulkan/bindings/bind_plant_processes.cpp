// The native binding "process.plant" of the Vulkan module: the plant
// processes on VulkanSceneManager with the suffix _vulkan.
#include "backends/vulkan/processes/plant_closure_executors.h"
#include "backends/vulkan/processes/plant_process_executors.h"
#include "backends/vulkan/bindings/bind_scene_manager.h"
#include "core/bindings/native_model_registry.h"
#include "physiology/bindings/plant_process_binding.h"

namespace orvik::vulkan {
namespace {

void bind_vulkan_plant_processes(pybind11::module_& m) {
    process::register_plant_process_bindings<VulkanSceneManager, VulkanSceneManager&>(
        m, "_vulkan",
        {&run_physiology_solver, &run_photosynthesis_process_static, &run_absorbed_par_extraction,
         &run_photosynthesis_process_dynamic, &run_energy_balance_process});
}

const NativeModelBindingRegistrar vulkan_plant_processes_registrar("process.plant", &bind_vulkan_plant_processes);

}  // namespace
}  // namespace orvik::vulkan
