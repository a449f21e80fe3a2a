// The native binding "transport.turbid_field" of the CPU module, on
// EmbreeSceneManager with the suffix _embree.
#include "backends/cpu/bindings/bind_embree_scene_manager.h"
#include "core/bindings/native_model_registry.h"
#include "core/execution_record.h"
#include "backends/cpu/bindings/turbid_token_words.h"
#include "turbid/bindings/turbid_field_binding.h"

namespace orvik::embree {
namespace {

void bind_turbid_field(pybind11::module_& m) {
    // The words are matched by position: after the suffix and the backend come the executors for
    // field, lookup, thermal source and SIF source, in that order. They are all plain strings, so
    // the compiler would not notice two of them swapped.
    const turbid::TurbidFieldModuleWords words{"_embree",
                                               kNativeBackendEmbree,
                                               kTurbidFieldExecutor,
                                               kTurbidFieldLookupExecutor,
                                               kTurbidThermalSourceExecutor,
                                               kTurbidSifSourceExecutor};
    // The lookup executor is passed only in words above; it is not among the executors from which
    // cpu_turbid_token_words() is built.
    turbid::register_turbid_field_bindings<EmbreeSceneManager>(m, words, cpu_turbid_token_words());
}

const NativeModelBindingRegistrar turbid_field_registrar("transport.turbid_field", &bind_turbid_field);

}  // namespace
}  // namespace orvik::embree
