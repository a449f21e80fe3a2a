// The native binding "transport.turbid_state" of this module: the shared
// state functions on SceneManager, its resident state tables and the device
// state reduction.
#include "backends/optix/bindings/bind_scene_manager.h"
#include "backends/optix/bindings/turbid_token_words.h"
#include "backends/optix/scene/scene_manager.h"
#include "core/bindings/native_model_registry.h"
#include "turbid/bindings/turbid_state_binding.h"

namespace orvik::optix {
namespace {

void bind_turbid_state(pybind11::module_& m) {
    const turbid::TurbidStateModuleWords words{"_optix", "optix", kTurbidStateExecutor};
    turbid::register_turbid_state_bindings<SceneManager>(
        m, words, optix_turbid_token_words(),
        [](const SceneManager& scene, const std::vector<float>& values, const std::vector<float>& weights) {
            return scene.test_turbid_weighted_reduction(values, weights);
        });
}

const NativeModelBindingRegistrar turbid_state_registrar("transport.turbid_state", &bind_turbid_state);

}  // namespace
}  // namespace orvik::optix
