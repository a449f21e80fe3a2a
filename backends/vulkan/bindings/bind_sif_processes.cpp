// The native binding "process.sif" of the Vulkan module: the SIF process
// functions on VulkanSceneManager with the suffix _vulkan.
#include "backends/vulkan/processes/sif_process_executors.h"
#include "backends/vulkan/scene/scene_manager.h"
#include "core/bindings/native_model_registry.h"
#include "physiology/bindings/sif_process_binding.h"

namespace orvik::vulkan {
namespace {

void bind_sif_processes(pybind11::module_& m) {
    process::register_sif_process_bindings<VulkanSceneManager, VulkanSceneManager&>(
        m, "_vulkan", {&run_sif_process_finalization, &run_sif_source_assembly, &run_mesh_sif_source_assembly});
}

const NativeModelBindingRegistrar registrar("process.sif", &bind_sif_processes);

}  // namespace
}  // namespace orvik::vulkan
