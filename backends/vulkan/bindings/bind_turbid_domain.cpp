// The native bindings "transport.turbid_domain" and "transport.turbid_state"
// of this module: the domain functions on VulkanSceneManager with the device
// sampler, the sampling diagnostic on the device generator, and the state
// functions on the resident state tables and the device state reduction.
#include "backends/vulkan/bindings/bind_context.h"
#include "backends/vulkan/bindings/bind_scene_manager.h"
#include "backends/vulkan/bindings/bind_turbid_domain.h"
#include "backends/vulkan/bindings/turbid_token_words.h"
#include "backends/vulkan/runtime/context.h"
#include "backends/vulkan/scene/scene_manager.h"
#include "backends/vulkan/turbid/turbid_sampling.h"
#include "core/bindings/native_model_registry.h"
#include "core/bindings/python_lock.h"
#include "turbid/bindings/sample_payload.h"
#include "turbid/bindings/turbid_domain_binding.h"
#include "turbid/bindings/turbid_state_binding.h"

namespace orvik::vulkan {
namespace {

namespace py = pybind11;

// The shared sampler with the device generator of the program at path, for
// one call. It reads the request, the program file and the context alone, so
// it runs without the interpreter lock whatever its caller holds.
turbid::TurbidSampler vulkan_turbid_sampler(VulkanContext& context, const std::string& path) {
    return [&context, path](const turbid::TurbidDomainRequestView& view) {
        return bindings::without_python_lock([&] { return run_turbid_sampling(context, path, view); });
    };
}

void bind_turbid_domain(py::module_& m) {
    const turbid::TurbidDomainModuleWords words{"_vulkan", "vulkan", "vulkan.slang.turbid_domain",
                                                "vulkan.buffer.device_resident"};
    // The sampling program is the one the caller names for each call.
    turbid::register_turbid_domain_bindings<VulkanSceneManager, VulkanContext>(m, words, &vulkan_turbid_sampler);
}

const NativeModelBindingRegistrar turbid_domain_registrar("transport.turbid_domain", &bind_turbid_domain);

void bind_turbid_state(py::module_& m) {
    const turbid::TurbidStateModuleWords words{"_vulkan", "vulkan", kTurbidStateExecutor};
    turbid::register_turbid_state_bindings<VulkanSceneManager>(
        m, words, vulkan_turbid_token_words(),
        [](VulkanSceneManager& scene, const std::vector<float>& values, const std::vector<float>& weights) {
            return scene.test_turbid_weighted_reduction(weights, values);
        });
}

const NativeModelBindingRegistrar turbid_state_registrar("transport.turbid_state", &bind_turbid_state);

}  // namespace

void bind_turbid_samples_debug(py::module_& m) {
    // The scene is not read: sampling depends on the request, the program
    // file and the context alone.
    turbid::register_device_turbid_sampling_debug<VulkanSceneManager, VulkanContext>(m, "_vulkan", "shader_path",
                                                                                     &vulkan_turbid_sampler);
}

}  // namespace orvik::vulkan
