// The native bindings "transport.turbid_domain" and "transport.turbid_state"
// of the CPU module, on EmbreeSceneManager with the suffix _embree, and the
// sampling diagnostic.
#include "backends/cpu/bindings/bind_turbid_domain.h"

#include "backends/cpu/bindings/bind_embree_scene_manager.h"
#include "backends/cpu/bindings/turbid_token_words.h"
#include "backends/cpu/turbid/turbid_sampling.h"
#include "backends/cpu/turbid/turbid_state_reduction.h"
#include "core/bindings/native_model_registry.h"
#include "turbid/bindings/turbid_domain_binding.h"
#include "turbid/bindings/turbid_state_binding.h"

namespace orvik::embree {
namespace {

// Both this binding and bind_turbid_sampling_debug hand over run_turbid_sampling, so the debug
// function draws its samples through the same sampler as the domain functions.
void bind_turbid_domain(pybind11::module_& m) {
    const turbid::TurbidDomainModuleWords words{"_embree", "embree", "embree.cpp.turbid_domain", "embree.cpp.host"};
    turbid::register_turbid_domain_bindings<EmbreeSceneManager>(m, words, &run_turbid_sampling);
}

// A namespace-scope object, constructed while the module's library is loaded and so before the
// module's entry point calls install_native_model_bindings.
const NativeModelBindingRegistrar turbid_domain_registrar("transport.turbid_domain", &bind_turbid_domain);

void bind_turbid_state(pybind11::module_& m) {
    const turbid::TurbidStateModuleWords words{"_embree", "embree", kTurbidStateExecutor};
    // The token words are the shared table from cpu_turbid_token_words(), which the field and
    // process bindings pass as well, so all of them hold a token to the same words.
    turbid::register_turbid_state_bindings<EmbreeSceneManager>(
        m, words, cpu_turbid_token_words(),
        [](const EmbreeSceneManager&, const std::vector<float>& values, const std::vector<float>& weights) {
            // The reduction works on the values and weights alone, which is why the scene
            // parameter has no name.
            return run_weighted_turbid_reduction(values, weights);
        });
}

const NativeModelBindingRegistrar state_registrar("transport.turbid_state", &bind_turbid_state);

}  // namespace

// Unlike the two bindings above, this one has no registrar and external linkage, so it takes
// effect only where it is called explicitly.
void bind_turbid_sampling_debug(pybind11::module_& m) {
    turbid::register_turbid_sampling_debug<EmbreeSceneManager>(m, "_embree", &run_turbid_sampling);
}

}  // namespace orvik::embree
