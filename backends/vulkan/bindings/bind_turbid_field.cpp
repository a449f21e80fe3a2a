// The native binding "transport.turbid_field" of the Vulkan module, on
// VulkanSceneManager with the suffix _vulkan: fields whose trees the
// scene's commit assembles on the device.
#include "backends/vulkan/bindings/bind_scene_manager.h"
#include "backends/vulkan/bindings/turbid_token_words.h"
#include "backends/vulkan/scene/scene_manager.h"
#include "core/bindings/native_model_registry.h"
#include "core/execution_record.h"
#include "turbid/bindings/turbid_field_binding.h"

namespace orvik::vulkan {
namespace {

void bind_vulkan_turbid_field(pybind11::module_& m) {
    turbid::TurbidFieldModuleWords words{"_vulkan",
                                         kNativeBackendVulkan,
                                         kTurbidFieldExecutor,
                                         "vulkan.slang.turbid_field_lookup",
                                         kTurbidThermalSourceExecutor,
                                         kTurbidSifSourceExecutor};
    words.device_topology = true;
    turbid::register_turbid_field_bindings<VulkanSceneManager>(m, words, vulkan_turbid_token_words());
}

const NativeModelBindingRegistrar vulkan_turbid_field_registrar("transport.turbid_field", &bind_vulkan_turbid_field);

}  // namespace
}  // namespace orvik::vulkan
